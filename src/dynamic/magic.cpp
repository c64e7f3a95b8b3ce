#include "dynamic/magic.h"
#include <strings.h>
#include <cstring>

namespace Tavolen::Magic {

char const* versions[] = {"libmagic.so", "libmagic.so.1", "libmagic.so.1.0", "libmagic.so.1.0.0", nullptr};

LibMagic::LibMagic(char const** names)
    : library_(names),
      open(library_, "magic_open"),
      close(library_, "magic_close"),
      descriptor(library_, "magic_descriptor"),
      file(library_, "magic_file"),
      buffer(library_, "magic_buffer"),
      load(library_, "magic_load") {}

LibMagic const& library() {
    static LibMagic instance;
    return instance;
}

Cookie::Cookie(int flags) : Cookie(flags, library()) {}

Cookie::Cookie(int flags, LibMagic const& binding) : binding_(binding), flags_(flags) {}

Cookie::~Cookie() {
    if (handle_) binding_.close(handle_);
}

magic_set* Cookie::handle() {
    if (!opened_) {
        opened_ = true;
        if (binding_.valid()) handle_ = binding_.open(flags_);
    }
    return handle_;
}

void Cookie::initialize() {
    if (handle()) binding_.load(handle_, nullptr);
    loaded_ = true;
}

bool Cookie::ready() {
    if (!handle()) return false;
    if (!loaded_) initialize();
    return true;
}

char const* Cookie::file(char const* path) {
    return ready() ? binding_.file(handle_, path) : nullptr;
}

char const* Cookie::descriptor(int fd) {
    return ready() ? binding_.descriptor(handle_, fd) : nullptr;
}

char const* Cookie::buffer(void const* data, unsigned long size) {
    return ready() ? binding_.buffer(handle_, data, size) : nullptr;
}

char const* filename2type(char const* name) {
    char const* dot = std::strrchr(name, '.');
    if (!dot) return nullptr;
    if (strcasecmp(dot, ".js") == 0) return "text/javascript";
    if (strcasecmp(dot, ".html") == 0) return "text/html";
    if (strcasecmp(dot, ".css") == 0) return "text/css";
    return nullptr;
}

MimeType::MimeType(Cookie& cookie, char const* filename) {
    char const* type = filename2type(filename);
    assign(type ? type : cookie.file(filename));
}

MimeType::MimeType(Cookie& cookie, int fd) {
    assign(cookie.descriptor(fd));
}

MimeType::MimeType(Cookie& cookie, char const* data, unsigned long size) {
    assign(cookie.buffer(data, size));
}

MimeType::MimeType(Cookie& cookie, char const* filename, void const* data, unsigned long size) {
    char const* type = filename2type(filename);
    assign(type ? type : cookie.buffer(data, size));
}

void MimeType::assign(char const* text) {
    if (!text) {
        type_ = "application/octet-stream";
        return;
    }
    char const* semicolon = std::strchr(text, ';');
    if (!semicolon) {
        type_ = text;
        return;
    }
    char const* end = semicolon;
    while (end > text && std::strchr(" \t\n\v\f\r", end[-1]) && end[-1] != '\0') --end;
    type_.assign(text, end);
}

} // namespace Tavolen::Magic
