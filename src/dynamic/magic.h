#pragma once
// Content types of files and data through libmagic, which is opened at run time and
// may be absent: every detection then answers "application/octet-stream".
#include <string>
#include "dynamic/library.h"

struct magic_set;

namespace Tavolen::Magic {

// the file names under which libmagic is sought, in order; null-terminated
extern char const* versions[];

// The functions of libmagic; each may be missing (empty).
class LibMagic {
    Dynamic::Library library_;

public:
    explicit LibMagic(char const** names = versions);
    virtual ~LibMagic() = default;

    // whether a libmagic file opened
    bool valid() const { return library_.valid(); }

    Dynamic::OptionalFunction<magic_set*(int)> open;
    Dynamic::OptionalFunction<void(magic_set*)> close;
    Dynamic::OptionalFunction<char const*(magic_set*, int)> descriptor;
    Dynamic::OptionalFunction<char const*(magic_set*, char const*)> file;
    Dynamic::OptionalFunction<char const*(magic_set*, void const*, std::size_t)> buffer;
    Dynamic::OptionalFunction<int(magic_set*, char const*)> load;
};

// the process-wide binding, made on first use
LibMagic const& library();

// One libmagic handle, opened and its database loaded on the first detection (most
// holders never detect anything). Not for two threads at once.
class Cookie {
public:
    // flags as libmagic takes them (0x410: the MIME type with its encoding)
    explicit Cookie(int flags);
    // the same over another binding (one that found no library, for instance)
    Cookie(int flags, LibMagic const& binding);
    Cookie(Cookie const&) = delete;
    Cookie& operator=(Cookie const&) = delete;
    virtual ~Cookie();

    // loads the default database; a failed load is not tried again
    void initialize();

    // libmagic's description (valid until the next call on this cookie), or null
    char const* file(char const* path);
    char const* descriptor(int fd);
    char const* buffer(void const* data, unsigned long size);

private:
    bool ready();
    // the handle, opened on first use; null when libmagic is absent or refuses
    magic_set* handle();

    LibMagic const& binding_;
    int flags_;
    magic_set* handle_ = nullptr;
    bool opened_ = false;
    bool loaded_ = false;
};

// the type that a file name's ending alone decides (.js, .html, .css), or null
char const* filename2type(char const* name);

// A detected type, without parameters.
class MimeType {
public:
    // by the name's ending, else libmagic reads the file
    MimeType(Cookie& cookie, char const* filename);
    MimeType(Cookie& cookie, int fd);
    MimeType(Cookie& cookie, char const* data, unsigned long size);
    // by the name's ending, else libmagic looks at the data (the name is not opened)
    MimeType(Cookie& cookie, char const* filename, void const* data, unsigned long size);
    virtual ~MimeType() = default;

    std::string const& str() const { return type_; }

private:
    void assign(char const* text);

    std::string type_;
};

} // namespace Tavolen::Magic
