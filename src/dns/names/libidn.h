#pragma once
// The internationalised-domain-name library, opened at run time on first use.
// Only the three calls that host names need are bound, with declarations of
// our own.

namespace Tavolen::Dynamic {
class Library;
}

namespace Tavolen::Dns::LibIDN {

// the library's result code (0 is success)
using Idna_rc = int;

// result codes used by number
constexpr Idna_rc IDNA_SUCCESS = 0;
constexpr Idna_rc IDNA_INVALID_LENGTH = 5;
constexpr Idna_rc IDNA_DLOPEN_ERROR = 202;

// conversion flags
constexpr int IDNA_ALLOW_UNASSIGNED = 1;
constexpr int IDNA_USE_STD3_ASCII_RULES = 2;

// the file names tried in order, null-terminated
extern char const* versions[];

// the library, made from the list on the first call
Tavolen::Dynamic::Library const& library();
bool valid();

// Each binds the library function of the same name on its first call and
// throws std::runtime_error ("Method ... not found ...") when it cannot; the
// next call tries again. Outputs are allocated by the library (release with free).
char const* idna_strerror(Idna_rc rc);
Idna_rc idna_to_unicode_8z8z(char const* input, char** output, int flags);
Idna_rc idna_to_ascii_8z(char const* input, char** output, int flags);

} // namespace Tavolen::Dns::LibIDN
