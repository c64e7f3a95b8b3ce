/*
 * Finds what the fixture scripts left behind, and runs commands and closures in processes of their
 * own whose results come back as text. Fixture lookups go from a name to an environment variable
 * to a directory to a file, and a gap on the way gives an empty string. The child helpers build on
 * one another: the unprivileged variant wraps its body in a step that drops root, and hands both
 * to the plain fork. Their failures come back as the answer's text, while temporary directories
 * and shell commands throw when they cannot start.
 */
#include "fixture.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Testing {

std::string fixtureDir(std::string const& name) {
    std::string variable = "POSTVANE_FIXTURE_";
    // A name "mail-server" reads POSTVANE_FIXTURE_MAIL_SERVER. The unsigned char cast is needed
    // because toupper is undefined for negative values.
    for (char c : name) variable += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    char const* value = std::getenv(variable.c_str());
    return value ? value : "";
}

std::string readFile(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::vector<std::string>> tabRows(std::string const& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> fields;
        // "a\t\tb" gives "a", "", "b". After a trailing tab `from` equals the line's size, which
        // substr accepts, so a last empty field is kept.
        for (std::size_t from = 0;;) {
            auto tab = line.find('\t', from);
            fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        rows.push_back(std::move(fields));
    }
    return rows;
}

std::string fixtureValue(std::string const& name, std::string const& key) {
    std::string dir = fixtureDir(name);
    if (dir.empty()) return "";
    // A file holding "5672\n" gives "5672"; only line ends at the very end are cut.
    std::string value = readFile(dir + "/" + key);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    return value;
}

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so the string must be writable and afterwards holds the
    // real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "postvane-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string capture(std::string const& command, int* status) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int rc = pclose(pipe);
    // A shell that ends with exit 3 gives 3; one ended by a signal gives -1.
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::string inChild(std::function<std::string()> const& body) {
    int pipes[2];
    if (pipe(pipes) != 0) return "no pipe";
    // Buffered text would be copied into the child, and a flush there would write it a second
    // time.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        close(pipes[0]);
        close(pipes[1]);
        return "no child";
    }
    if (child == 0) {
        close(pipes[0]);
        std::string answer;
        try {
            answer = body();
        } catch (std::exception const& error) {
            answer = std::string("threw: ") + error.what();
        } catch (...) {
            answer = "threw";
        }
        char const* at = answer.data();
        std::size_t left = answer.size();
        // A pipe may take fewer bytes than offered, so the rest is sent again from where it
        // stopped.
        while (left > 0) {
            ssize_t n = write(pipes[1], at, left);
            if (n <= 0) _exit(1);
            at += n;
            left -= std::size_t(n);
        }
        _exit(0);
    }
    // While the parent holds its own write end, read would never see the end. Reading comes before
    // waitpid, since a child with an answer larger than the pipe would block in write.
    close(pipes[1]);
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipes[0], buffer, sizeof buffer)) > 0) answer.append(buffer, std::size_t(n));
    close(pipes[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "no answer";
    return answer;
}

std::string asUnprivileged(std::function<std::string()> const& body, std::initializer_list<std::string> handOver) {
    return inChild([&]() -> std::string {
        if (geteuid() != 0) return body();
        passwd* nobody = getpwnam("nobody");
        if (nobody == nullptr) return "no user nobody";
        for (auto const& path : handOver) {
            std::error_code ignored;
            if (chown(path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return "cannot hand over " + path;
            // lchown changes a symbolic link itself, not its target. For a plain file the iterator
            // fails into `ignored` and the loop is empty.
            for (auto const& entry : std::filesystem::recursive_directory_iterator(path, ignored))
                if (lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return "cannot hand over " + path;
        }
        // Changing groups needs root, so setuid comes last.
        if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0 || geteuid() == 0)
            return "cannot give up root";
        return body();
    });
}

bool inCi() {
    char const* value = std::getenv("CI");
    return value != nullptr && std::string(value) == "true";
}

} // namespace Testing
