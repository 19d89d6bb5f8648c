/*
 * Builds the layout table with NDEBUG set, under the name layoutsWithNdebug.
 */
#ifndef NDEBUG
#define NDEBUG
#endif
#define KAVRO_LAYOUTS layoutsWithNdebug
#include "LayoutTable.inc"
