/*
 * Builds the same table with NDEBUG unset, whatever the build passes.
 */
#undef NDEBUG
#define KAVRO_LAYOUTS layoutsWithoutNdebug
#include "LayoutTable.inc"
