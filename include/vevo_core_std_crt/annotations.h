/*
 * vevo_core_std_crt/annotations.h: Annotation records from module sections and from annotation
 * definition files.
 *
 * One of the public headers; a tool includes the umbrella header vevo_core_std_crt.h.
 */
#ifndef VEVO_CORE_STD_CRT_ANNOTATIONS_H
#define VEVO_CORE_STD_CRT_ANNOTATIONS_H

#include "vevo_core_std_crt/base.h"

/* ---------------------------------------------------------------------------------------------
 * Modules: annotation parser and definitions
 * ------------------------------------------------------------------------------------------- */

/* (annotations: declarations go here) */

#endif /* VEVO_CORE_STD_CRT_ANNOTATIONS_H */
