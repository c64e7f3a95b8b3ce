/*
 * Serves files below a document root over HTTP. A request target is decoded once, joined with the
 * root, resolved to its canonical path and compared with the root before File opens and answers
 * it. Failures travel as std::runtime_error up to Directory, which turns them into one 404, so a
 * step that can fail has to come before the first header is written. The entity tag, built from
 * size and modification time, serves both the 304 decision and the key of the content type cache,
 * which threads share under a mutex.
 */
#include "http/server/files.h"
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <stdexcept>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include "dynamic/magic.h"
#include "http/server/connection.h"
#include "http/server/header.h"

namespace Tavolen::Httpd {

namespace {

// Reads errno when called, so it has to run before any other call that may change errno.
std::runtime_error systemError() { return std::runtime_error(std::strerror(errno)); }

// Formats a time as HTTP wants it, always in GMT: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". The day
// and month names come from strftime and so follow the process's C locale.
std::string httpDate(std::time_t when) {
    struct tm parts {};
    // gmtime_r fills the local struct, so concurrent calls share no buffer as they would with
    // gmtime.
    gmtime_r(&when, &parts);
    char text[64];
    std::size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return std::string(text, length);
}

// below the root, or the root itself
bool inside(std::string const& root, std::string const& path) {
    // A plain prefix test is not enough: with the root "/srv/www", the path "/srv/www2/a" shares
    // the prefix but has "2" where a slash must follow. Both arguments must be canonical already,
    // since dot segments and links are not looked at here.
    if (path == root) return true;
    // The root "/" already ends in its slash, so the test for a slash after the prefix would fail
    // for "/etc".
    if (root == "/") return !path.empty() && path[0] == '/';
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit; callers test for a negative
// result.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// types by extension: what browsers need to render and run the files of a web page
struct Extension {
    char const* name;
    char const* type;
};
// The names are in lower case and without the dot; contentType() compares them regardless of case
// and returns on the first match. A name found here never reaches libmagic or its lock.
Extension const extensions[] = {
    {"html", "text/html"}, {"htm", "text/html"}, {"css", "text/css"}, {"js", "text/javascript"},
    {"mjs", "text/javascript"}, {"json", "application/json"}, {"map", "application/json"},
    {"txt", "text/plain"}, {"csv", "text/csv"}, {"xml", "application/xml"}, {"svg", "image/svg+xml"},
    {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
    {"webp", "image/webp"}, {"avif", "image/avif"}, {"ico", "image/vnd.microsoft.icon"},
    {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"}, {"otf", "font/otf"},
    {"wasm", "application/wasm"}, {"pdf", "application/pdf"}, {"zip", "application/zip"},
    {"gz", "application/gzip"}, {"mp4", "video/mp4"}, {"webm", "video/webm"}, {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"}, {"wav", "audio/wav"}, {"webmanifest", "application/manifest+json"},
};

} // namespace

// --- paths

Realpath::Realpath(char const* path) {
    // realpath() follows every link and removes dot segments, so path_ can be compared with
    // another canonical path by its text alone.
    char resolved[PATH_MAX];
    if (!::realpath(path, resolved)) throw systemError();
    path_ = resolved;
    examine();
}

// Refreshes the status of the stored canonical path without resolving it again. The fields are
// assigned only after stat() has succeeded, so a failure leaves the former values in place.
void Realpath::examine() {
    struct stat status {};
    if (::stat(path_.c_str(), &status) != 0) throw systemError();
    directory_ = S_ISDIR(status.st_mode);
    regular_ = S_ISREG(status.st_mode);
    size_ = std::uint64_t(status.st_size);
    modified_ = status.st_mtim.tv_sec;
    nanoseconds_ = status.st_mtim.tv_nsec;
}

// Joins with exactly one slash between the two parts: "/srv/" and "/a?x=1" give "/srv/a", and
// "/srv" with "a" gives the same.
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

// Decodes and checks in one pass, then looks at the segments of the decoded result, so "%2e%2e" is
// refused just like "..". Only a raw "?" ends the path; "%3F" becomes part of the name. Decoding
// happens once: "%2541" ends up as "%41".
DecodedPath::DecodedPath(char const* target, std::size_t length) {
    for (std::size_t i = 0; i < length && target[i] != '?'; ++i) {
        char c = target[i];
        if (c == '%') {
            // The bound makes sure both digits lie within the target; a failed first digit also
            // keeps the second from being read.
            int high = i + 2 < length ? hexDigit(target[i + 1]) : -1;
            int low = high >= 0 ? hexDigit(target[i + 2]) : -1;
            if (low < 0) throw std::runtime_error("broken escape");
            c = char(high * 16 + low);
            if (c == '/') throw std::runtime_error("encoded slash");
            // Skips the two digits; the loop's own step then passes the last of them.
            i += 2;
        }
        if (c == 0) throw std::runtime_error("NUL in path");
        path_.push_back(c);
    }
    // no segment may name the directory itself or its parent, however it was written
    std::size_t start = 0;
    // The comparison includes the size so that the segment after a final slash is looked at too.
    // At the last segment slash equals the size, start becomes size + 1 and the loop ends.
    while (start <= path_.size()) {
        std::size_t slash = path_.find('/', start);
        if (slash == std::string::npos) slash = path_.size();
        std::string segment = path_.substr(start, slash - start);
        if (segment == "." || segment == "..") throw std::runtime_error("dot segment");
        start = slash + 1;
    }
}

// --- entity tags

ETag::ETag(std::uint64_t size, std::time_t seconds, long nanoseconds) {
    // Three numbers of at most 16 hexadecimal digits, two dashes, two quotes and the NUL need 53
    // bytes, so the text is never cut and length is its true length. A size of 16384 modified at
    // second 256 gives "4000-100-0" within the quotes.
    char text[80];
    int length = std::snprintf(text, sizeof text, "\"%llx-%llx-%lx\"", static_cast<unsigned long long>(size),
                               static_cast<unsigned long long>(seconds), static_cast<unsigned long>(nanoseconds));
    tag_.assign(text, std::size_t(length));
}

ETag::ETag(Realpath const& path) : ETag(path.size(), path.modified(), path.nanoseconds()) {}

// --- files

std::string File::contentType(char const* path) { return contentType(path, std::string()); }

std::string File::contentType(char const* path, std::string const& version) {
    // The dot is searched from the last slash on, so a dot in a directory name does not count:
    // "/srv/v1.2/README" has no extension and goes on to libmagic.
    char const* slash = std::strrchr(path, '/');
    char const* dot = std::strrchr(slash ? slash : path, '.');
    if (dot)
        for (auto const& extension : extensions)
            if (strcasecmp(dot + 1, extension.name) == 0) return extension.type;
    // libmagic's handle is not safe for two threads at once; the cache shares its lock
    static std::mutex mutex;
    // Held to the end of the function, so the handle, the cache and the text libmagic returns are
    // used by one thread at a time.
    std::lock_guard<std::mutex> lock(mutex);
    // made on first use and kept until the process ends (threads may still use them
    // while static objects go away)
    static Magic::Cookie* cookie = new Magic::Cookie(1040);
    static auto* cache = new std::unordered_map<std::string, std::string>();
    // The path and the version together make the key, so a changed file gets a new entry. Without
    // a version the key stays empty and the cache is neither read nor filled.
    std::string key = version.empty() ? std::string() : std::string(path) + '\n' + version;
    if (!key.empty()) {
        auto found = cache->find(key);
        if (found != cache->end()) return found->second;
    }
    char const* type = cookie->file(path);
    // Copied into a string while the lock is still held.
    std::string result = type ? type : "application/octet-stream";
    if (!key.empty()) {
        // A full cache is emptied as a whole instead of dropping single entries; files still in
        // use are simply examined again. This also gets rid of entries for outdated versions.
        if (cache->size() >= typeCache) cache->clear();
        cache->emplace(std::move(key), result);
    }
    return result;
}

bool File::notModified(Features const& features, std::string const& tag, std::time_t modified) {
    int method = features.method();
    if (method != Method::GET && method != Method::HEAD) return false;
    // RFC 9110 13.2.2: with "if-none-match" the time is not looked at
    if (features.ifNoneMatch()) return features.etags().any() || features.etags().matchesWeakly(tag);
    // 0 stands for a missing or unreadable date and never leads to 304. Both times are whole
    // seconds, so a file modified in the very second the client names counts as unchanged.
    return features.ifModifiedSince() != 0 && modified <= features.ifModifiedSince();
}

// Works in two phases: up to the check of whole, a failure throws with nothing written; after it
// the answer is built. Size, tag and time come from fstat() on the open descriptor, not from the
// values stored in path_, so they describe the file that was opened.
void File::sendto(Connection* connection, Features const& features, std::vector<std::string> const& extra) const {
    // path_ is canonical, so its last part was no link when it was resolved; O_NOFOLLOW makes the
    // open fail if one has taken its place since.
    int fd = ::open(path_.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw systemError();
    struct stat status {};
    // Cleared so that a leftover value is not reported below: a short read or a directory sets no
    // errno and then gets the text "not a real file".
    errno = 0;
    // what is sent is what the descriptor shows now; a file that cannot be read is
    // refused before anything is written. A small file is read whole here and leaves
    // with its header; a larger one is tried with one byte and sent in pieces.
    std::string small;
    bool whole = false;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        std::size_t size = std::size_t(status.st_size);
        if (size <= smallFile) {
            small.resize(size);
            // An empty file needs no read. A file that has shrunk since fstat() gives a short read
            // and is refused, because the announced length could not be kept.
            whole = size == 0 || ::pread(fd, small.data(), size, 0) == ssize_t(size);
        } else {
            char probe = 0;
            whole = ::pread(fd, &probe, 1, 0) == 1;
        }
    }
    if (!whole) {
        // The error is built before close(), which may change errno.
        auto error = errno ? systemError() : std::runtime_error("not a real file");
        ::close(fd);
        throw error;
    }
    ETag tag(std::uint64_t(status.st_size), status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
    bool unchanged = notModified(features, tag.str(), status.st_mtim.tv_sec);
    connection->result(features, unchanged ? 304 : 200);
    connection->headers(features);
    // A 304 carries no body, so the type is not looked up and the length is not announced; the
    // tag, the time and the cache rules still go out.
    if (!unchanged) {
        connection->header("content-type", contentType(path_.path().c_str(), tag.str()).c_str());
        connection->header("content-length", std::to_string(status.st_size).c_str());
    }
    connection->header("last-modified", httpDate(status.st_mtim.tv_sec).c_str());
    connection->header("etag", tag.str().c_str());
    connection->header("cache-control", "no-cache");
    connection->header("x-content-type-options", "nosniff");
    if (!unchanged)
        for (auto const& line : extra) connection->header(line.data(), line.size());
    connection->buffer("\r\n", 2);
    if (unchanged || std::size_t(status.st_size) <= smallFile) {
        ::close(fd);
        // A HEAD gets the same header as a GET, including the length, but no bytes after it.
        if (!unchanged && !features.head()) connection->buffer(small.data(), small.size());
        connection->flush();
        connection->finalize(features);
        return;
    }
    connection->flush();
    // On this path the descriptor is not closed here but handed on with the size to be sent.
    connection->sendBody(features, fd, std::uint64_t(status.st_size));
}

// --- a document root

Directory::Directory(char const* path, std::string defaultFile) : root_(path), default_(std::move(defaultFile)) {
    // The root is resolved once, at construction; process() compares each request's canonical path
    // with that result.
    if (!root_.directory()) throw std::runtime_error("document root is not a directory");
}

bool Directory::process(Connection* connection, Header const& header) {
    int method = header.method().kind();
    if (method != Method::GET && method != Method::HEAD) return false;
    Features features(header);
    std::string path;
    try {
        // The decoded path keeps its leading slash, so the root "/srv/www" and the target
        // "/a%20b?x=1" give "/srv/www/a b".
        path = root_.path() + DecodedPath(header.resource().data(), header.resource().length()).str();
    } catch (std::runtime_error const&) {
        connection->close(features, 404, "not found");
        return true;
    }
    process(connection, features, path);
    return true;
}

bool Directory::process(Connection* connection, Features const& features, std::string const& path) {
    // every failure gets the same answer: nothing tells what exists outside the root
    try {
        Realpath resolved(path.c_str());
        if (!inside(root_.path(), resolved.path())) throw std::runtime_error("outside");
        if (resolved.directory()) {
            // Realpath has no default constructor, so the pointer stands for "maybe found". A
            // missing default file leaves it null, resolved stays a directory and is refused
            // below: directories are never listed.
            std::unique_ptr<Realpath> found;
            try {
                found = std::make_unique<Realpath>((resolved.path() + "/" + default_).c_str());
            } catch (std::runtime_error const&) {
            }
            if (found) {
                // the default file may be a link as well
                if (!inside(root_.path(), found->path())) throw std::runtime_error("outside");
                resolved = *found;
            }
        }
        if (!resolved.regular()) throw std::runtime_error("not a real file");
        File(resolved).sendto(connection, features, extra_);
        return true;
    } catch (std::runtime_error const&) {
        connection->close(features, 404, "not found");
        return false;
    }
}

} // namespace Tavolen::Httpd
