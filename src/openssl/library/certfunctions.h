#pragma once
// Library functions that certificates need beyond the common set, bound the same way:
// on the first call, from the one library object.
struct asn1_string_st;
struct GENERAL_NAME_st;

namespace Tavolen::OpenSSL {

// the string's type (23 UTCTime, 24 GeneralizedTime, ...)
int ASN1_STRING_type(asn1_string_st const* string);
// the string's bytes: "ASN1_STRING_get0_data", or "ASN1_STRING_data" of the 1.0 series
unsigned char const* ASN1_STRING_get0_data(asn1_string_st const* string);
// the value of an alternative name and its type
void* GENERAL_NAME_get0_value(GENERAL_NAME_st const* name, int* type);

} // namespace Tavolen::OpenSSL
