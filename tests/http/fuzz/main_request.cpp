/*
 * Passes each input that libFuzzer generates on to Fuzz::request.
 */
#include "request.h"
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return Fuzz::request(data, size); }
