# SPDX-License-Identifier: Apache-2.0
# kz_drop_sanitizers(): the targets of the calling directory are built without the sanitizers of
# the preset. For code that runs preloaded into other programs, where a sanitizer's run time
# cannot be the first library of the process.
function(kz_drop_sanitizers)
  foreach(property COMPILE_OPTIONS LINK_OPTIONS)
    get_property(options DIRECTORY PROPERTY ${property})
    list(FILTER options EXCLUDE REGEX "sanitize")
    set_property(DIRECTORY PROPERTY ${property} "${options}")
  endforeach()
endfunction()
