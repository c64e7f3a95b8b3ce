#include "http/server/files.h"
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include "base/event/loop.h"
#include "dynamic/magic.h"
#include "http/server/connection.h"
#include "http/server/header.h"
#include "openssl/functions.h"

namespace Tavolen::Httpd {

namespace {

std::runtime_error systemError() { return std::runtime_error(std::strerror(errno)); }

std::string httpDate(std::time_t when) {
    struct tm parts {};
    gmtime_r(&when, &parts);
    char text[64];
    std::size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return std::string(text, length);
}

// the whole file; a read error throws (a file may be examined but not readable)
std::string readFile(std::string const& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw systemError();
    std::string text;
    char block[65536];
    while (true) {
        ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto error = systemError();
            ::close(fd);
            throw error;
        }
        if (n == 0) break;
        text.append(block, std::size_t(n));
    }
    ::close(fd);
    return text;
}

// below the root, or the root itself
bool inside(std::string const& root, std::string const& path) {
    if (path == root) return true;
    if (root == "/") return !path.empty() && path[0] == '/';
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

} // namespace

// --- hand-off completion

Detached::Detached(Event::Loop* loop, std::function<void()> completion)
    : completion_(std::move(completion)), watcher_(loop, this) {}

Detached::~Detached() { watcher_.stop(); }

void Detached::onSynchronize() {
    auto completion = std::move(completion_);
    watcher_.stop();
    delete this;
    completion();
}

// --- paths

Realpath::Realpath(char const* path) {
    char resolved[PATH_MAX];
    if (!::realpath(path, resolved)) throw systemError();
    path_ = resolved;
    examine();
}

void Realpath::examine() {
    struct stat status {};
    if (::stat(path_.c_str(), &status) != 0) throw systemError();
    directory_ = S_ISDIR(status.st_mode);
    regular_ = S_ISREG(status.st_mode);
    size_ = std::uint64_t(status.st_size);
    modified_ = status.st_mtime;
}

Fullpath::Fullpath(std::string const& root, char const* target, std::size_t length) {
    std::string path(target, length);
    auto query = path.find('?');
    if (query != std::string::npos) path.resize(query);
    path_ = root;
    if (!root.empty() && root.back() == '/') {
        path_ += !path.empty() && path[0] == '/' ? path.substr(1) : path;
    } else if (!path.empty() && path[0] == '/') {
        path_ += path;
    } else {
        path_ += "/" + path;
    }
}

// --- entity tags

ETag::ETag(void const* data, std::size_t size) {
    using namespace OpenSSL;
    unsigned char digest[64];
    unsigned int length = 0;
    evp_md_ctx_st* context = EVP_MD_CTX_new();
    if (!context) throw std::runtime_error("cannot digest the file");
    bool good = EVP_DigestInit_ex(context, EVP_md5(), nullptr) == 1 && EVP_DigestUpdate(context, data, size) == 1 &&
                EVP_DigestFinal_ex(context, digest, &length) == 1;
    EVP_MD_CTX_free(context);
    if (!good) throw std::runtime_error("cannot digest the file");
    static char const hex[] = "0123456789abcdef";
    tag_.push_back('"');
    for (unsigned int i = 0; i < length; ++i) {
        tag_.push_back(hex[digest[i] >> 4]);
        tag_.push_back(hex[digest[i] & 15]);
    }
    tag_.push_back('"');
}

// --- files

std::string File::contentType(char const* path) {
    // libmagic's handle is not safe for two threads at once
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    // made on first use and kept until the process ends (threads may still use it
    // while static objects go away)
    static Magic::Cookie* cookie = new Magic::Cookie(1040);
    char const* type = Magic::filename2type(path);
    if (!type) type = cookie->file(path);
    return type ? type : "application/octet-stream";
}

void File::sendto(Connection* connection, Features const& features, std::vector<std::string> const& extra) const {
    std::string contents = readFile(path_.path());
    ETag tag(contents.data(), contents.size());
    bool matches = features.etags().any() || features.etags().contains(tag.str());
    bool notModified = matches && features.ifModifiedSince() != 0 && features.ifModifiedSince() >= path_.modified();
    connection->result(features, notModified ? 304 : 200);
    connection->headers(features);
    connection->header("last-modified", httpDate(path_.modified()).c_str());
    connection->header("etag", tag.str().c_str());
    connection->header("cache-control", "no-cache");
    if (notModified) {
        connection->header("content-length", "0");
        connection->buffer("\r\n", 2);
        connection->flush();
    } else {
        connection->header("content-type", contentType(path_.path().c_str()).c_str());
        // the bytes read, which is what the peer gets even when the file changed meanwhile
        connection->header("content-length", std::to_string(contents.size()).c_str());
        for (auto const& line : extra) connection->header(line.data(), line.size());
        connection->buffer("\r\n", 2);
        connection->flush();
        connection->write(contents.data(), contents.size());
    }
    connection->finalize(features);
}

// --- a document root

Directory::Directory(char const* path, std::string defaultFile) : root_(path), default_(std::move(defaultFile)) {
    if (!root_.directory()) throw std::runtime_error("document root is not a directory");
}

bool Directory::process(Connection* connection, Header const& header) {
    if (header.method().kind() != Method::GET) return false;
    Fullpath full(root_.path(), header.resource().data(), header.resource().length());
    return process(connection, Features(header), full.str());
}

bool Directory::process(Connection* connection, Features const& features, std::string const& path) {
    // the task holds copies: the directory may go away before it runs
    auto task = [connection, features, path, root = root_.path(), index = default_, extra = extra_] {
        send(connection, features, path, root, index, extra);
    };
    if (connection->thread(task)) return true;
    // a connection that is not lent already cannot be answered any more
    if (!connection->detached()) connection->close();
    return false;
}

void Directory::send(Connection* connection, Features const& features, std::string const& path,
                     std::string const& root, std::string const& index, std::vector<std::string> const& extra) {
    try {
        Realpath resolved(path.c_str());
        if (!inside(root, resolved.path())) throw std::runtime_error("illegal path");
        if (resolved.directory()) {
            std::unique_ptr<Realpath> found;
            try {
                found = std::make_unique<Realpath>((resolved.path() + "/" + index).c_str());
            } catch (std::runtime_error const&) {
            }
            if (found) {
                // the default file may be a link as well
                if (!inside(root, found->path())) throw std::runtime_error("illegal path");
                resolved = *found;
            }
        }
        if (!resolved.regular()) throw std::runtime_error("not a real file");
        resolved.examine();
        File(resolved).sendto(connection, features, extra);
    } catch (std::runtime_error const& error) {
        connection->close(features, 404, error.what());
    }
}

} // namespace Tavolen::Httpd
