// What the XML writer shares inside the library and with its tests: the stream type it writes
// through, its buffer limits, and the pure text steps (escaping, comment cleaning).
#pragma once

#include <cstddef>

#include "vevo_core_std_crt.h"

namespace kz::xml {

// Whatever the stream wrappers hand out.
using Stream = decltype(__KzFopen(nullptr, nullptr, nullptr));

// One value's escaped text, or one comment, plus its terminator.
constexpr size_t kWorkBufferSize = 65536;
constexpr size_t kTextLimit = kWorkBufferSize - 1;

// The five-entity escape of value (null is empty) into out, at most kTextLimit bytes of text; an
// entity that does not fit whole ends the text there. Returns out.
const char *escape_into(char (&out)[kWorkBufferSize], const char *value);

// Reduces every run of '-' to one, in place, so that a text cannot end a comment early. Returns
// the new length.
size_t reduce_dash_runs(char *text);

// The file's current stream, and a replacement of it (for tests of reopening).
Stream stream_of(KzXmlFile *file);
void set_stream(KzXmlFile *file, Stream stream);

}  // namespace kz::xml
