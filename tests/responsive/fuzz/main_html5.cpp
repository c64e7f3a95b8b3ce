/*
 * Hands the bytes of each fuzzer run to the HTML5 target.
 */
#include "targets.h"
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return Fuzz::html5(data, size); }
