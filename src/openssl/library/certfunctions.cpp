/*
 * Forwards certificate calls to the loaded library through function-local statics, each bound on
 * its first call and reused afterwards.
 */
#include "openssl/library/certfunctions.h"
#include "dynamic/library.h"
#include "openssl/library/library.h"

namespace Tavolen::OpenSSL {

using Dynamic::Function;

int ASN1_STRING_type(asn1_string_st const* string) {
    static Function<int(asn1_string_st const*)> function(library(), "ASN1_STRING_type");
    return function(string);
}

unsigned char const* ASN1_STRING_get0_data(asn1_string_st const* string) {
    // The series decides the name once, when the static is built; both names take and return the
    // same types, so one signature serves.
    static Function<unsigned char const*(asn1_string_st const*)> function(
        library(), library().legacy() ? "ASN1_STRING_data" : "ASN1_STRING_get0_data");
    return function(string);
}

void* GENERAL_NAME_get0_value(GENERAL_NAME_st const* name, int* type) {
    static Function<void*(GENERAL_NAME_st const*, int*)> function(library(), "GENERAL_NAME_get0_value");
    return function(name, type);
}

} // namespace Tavolen::OpenSSL
