// Option sources, their precedence, the default configuration path, the usage text,
// the wording of section errors and the server identifier, over real files, the
// environment and argument vectors.
#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "base/toolbox/configfile.h"
#include "config/files/file.h"
#include "config/sections/identifier.h"
#include "config/sections/log.h"
#include "config/values/proxy.h"
#include "config/files/sources.h"
#include "config/values/values.h"
#include "dns/resolver/error.h"
#include "fixture.h"

using Config::Origin;
using Config::Sources;

namespace {

// environment variables that exist for one test only
class Environment {
public:
    Environment() = default;
    Environment(Environment const&) = delete;
    Environment& operator=(Environment const&) = delete;
    ~Environment() {
        for (auto const& name : names_) unsetenv(name.c_str());
    }
    void set(std::string const& name, std::string const& value) {
        setenv(name.c_str(), value.c_str(), 1);
        names_.push_back(name);
    }

private:
    std::vector<std::string> names_;
};

void write(std::string const& path, std::string const& text) {
    std::ofstream(path) << text;
}

// a configuration directory of its own, and argument vectors for it
class ConfigSources : public ::testing::Test {
protected:
    Origin origin() const {
        Origin result;
        result.directory = dir.path();
        result.probe = "127.0.0.2";
        return result;
    }
    // the program is "postvane" unless the first argument names another
    std::unique_ptr<Sources> read(std::vector<std::string> args) {
        args.insert(args.begin(), "postvane");
        std::vector<char const*> argv;
        for (auto const& arg : args) argv.push_back(arg.c_str());
        argv.push_back(nullptr);
        return std::make_unique<Sources>(int(args.size()), argv.data(), origin());
    }
    std::string message(std::vector<std::string> args) {
        try {
            read(std::move(args));
        } catch (std::runtime_error const& error) {
            return error.what();
        }
        return "(no error)";
    }

    Testing::TempDir dir;
    Environment environment;
};

} // namespace

TEST(ConfigPath, DependsOnTheProgramName) {
    struct Case {
        char const* program;
        char const* path;
        bool versioned;
    } const cases[] = {
        {nullptr, "/etc/postvane/config.txt", false},
        {"postvane", "/etc/postvane/config.txt", false},
        {"/usr/sbin/postvane", "/etc/postvane/config.txt", false},
        {"postvane-5", "/etc/postvane/config-5.txt", true},
        {"/opt/bin/postvane-a-b", "/etc/postvane/config-a-b.txt", true},
        {"other", "/etc/postvane/config.txt", true},
        {"./postvane.debug", "/etc/postvane/config.txt", true},
    };
    for (auto const& c : cases) {
        bool versioned = !c.versioned;
        EXPECT_EQ(Sources::defaultPath(c.program, "/etc/postvane", &versioned), c.path) << c.program;
        EXPECT_EQ(versioned, c.versioned) << c.program;
    }
}

TEST_F(ConfigSources, LaterSourcesWin) {
    write(dir.file("config.txt"), "rabbitmq-exchange: file\nrabbitmq-outbox = file\nrabbitmq-inbox: file\n");
    environment.set("POSTVANE_RABBITMQ_OUTBOX", "env");
    environment.set("POSTVANE_RABBITMQ_INBOX", "env");
    auto sources = read({"--rabbitmq-inbox", "argv"});
    auto const& options = sources->options();
    EXPECT_EQ(options.get("rabbitmq-exchange"), "file");
    EXPECT_EQ(options.get("rabbitmq-outbox"), "env");
    EXPECT_EQ(options.get("rabbitmq-inbox"), "argv");
    EXPECT_EQ(sources->path(), dir.file("config.txt"));
}

TEST_F(ConfigSources, NamedFileComesBetweenEnvironmentAndCommandLine) {
    // the default file is not needed (nor read) when config-file is given
    write(dir.file("named.txt"), "rabbitmq-exchange: b\nrabbitmq-outbox: named\nrabbitmq-inbox: named\n");
    environment.set("POSTVANE_RABBITMQ_OUTBOX", "env");
    environment.set("POSTVANE_RABBITMQ_RESULTS", "env");
    auto sources = read({"alice@example.test", "--config-file", dir.file("named.txt"), "--rabbitmq-exchange=a",
                         "bob@example.test"});
    auto const& options = sources->options();
    EXPECT_EQ(options.get("rabbitmq-exchange"), "a");
    EXPECT_EQ(options.get("rabbitmq-outbox"), "named");
    EXPECT_EQ(options.get("rabbitmq-results"), "env");
    EXPECT_EQ(sources->path(), dir.file("named.txt"));
    // plain arguments once, in their order
    ASSERT_EQ(options.argc(), 2u);
    EXPECT_EQ(options.arg(0), "alice@example.test");
    EXPECT_EQ(options.arg(1), "bob@example.test");
}

TEST_F(ConfigSources, ConfigFileNamedInTheEnvironment) {
    write(dir.file("named.txt"), "rabbitmq-outbox: named\n");
    environment.set("POSTVANE_CONFIG_FILE", dir.file("named.txt"));
    environment.set("POSTVANE_RABBITMQ_OUTBOX", "env");
    auto sources = read({});
    EXPECT_EQ(sources->options().get("rabbitmq-outbox"), "named");
}

TEST_F(ConfigSources, ConfigFileLineInsideTheDefaultFile) {
    write(dir.file("config.txt"), "config-file: " + dir.file("more.txt") +
                                      "\nrabbitmq-exchange: default\nrabbitmq-outbox: default\nrabbitmq-inbox: default\n");
    write(dir.file("more.txt"), "rabbitmq-outbox: more\nrabbitmq-inbox: more\nrabbitmq-local: more\n");
    environment.set("POSTVANE_RABBITMQ_EXCHANGE", "env");
    environment.set("POSTVANE_RABBITMQ_OUTBOX", "env");
    auto sources = read({"--rabbitmq-inbox", "argv"});
    auto const& options = sources->options();
    EXPECT_EQ(options.get("rabbitmq-exchange"), "env");
    EXPECT_EQ(options.get("rabbitmq-outbox"), "more");
    EXPECT_EQ(options.get("rabbitmq-inbox"), "argv");
    EXPECT_EQ(options.get("rabbitmq-local"), "more");
    EXPECT_EQ(sources->path(), dir.file("more.txt"));
}

// One list of words turns a flag on or off in the file, the environment and on the
// command line alike; the later source wins; any other word is a mistake that names
// where it stands.
TEST_F(ConfigSources, FlagsTakeTheOneListOfWords) {
    struct Case {
        char const* file;
        char const* env;  // null: not set
        std::vector<std::string> args;
        bool set;
        char const* mistake;  // the start of the one mistake, null: none
    } const cases[] = {
        {"", "false", {}, false, nullptr},
        {"", "0", {}, false, nullptr},
        {"", "no", {}, false, nullptr},
        {"", "OFF", {}, false, nullptr},
        {"", "False", {}, false, nullptr},
        {"", "on", {}, true, nullptr},
        {"", "YES", {}, true, nullptr},
        {"", "1", {}, true, nullptr},
        {"", "", {}, false, "The environment variable POSTVANE_DAEMON cannot be \"\": it takes true, yes, on or 1"},
        {"", "maybe", {}, false, "The environment variable POSTVANE_DAEMON cannot be \"maybe\""},
        {"daemon: false\n", nullptr, {}, false, nullptr},
        {"daemon: no\n", nullptr, {}, false, nullptr},
        {"daemon: off\n", nullptr, {}, false, nullptr},
        {"daemon: on\n", nullptr, {}, true, nullptr},
        {"daemon: Yes\n", nullptr, {}, true, nullptr},
        {"daemon: yes\n", "0", {}, false, nullptr},
        {"daemon: no\n", "yes", {}, true, nullptr},
        {"daemon: yes\n", nullptr, {"--daemon=no"}, false, nullptr},
        {"daemon: yes\n", nullptr, {"--daemon", "off"}, false, nullptr},
        {"", "no", {"--daemon"}, true, nullptr},
        {"daemon:\n", nullptr, {}, false, ":1: the setting 'daemon' cannot be \"\": it takes true, yes, on or 1"},
        {"daemon: disabled\n", nullptr, {}, false, ":1: the setting 'daemon' cannot be \"disabled\""},
    };
    for (auto const& c : cases) {
        write(dir.file("config.txt"), c.file);
        Environment env;
        if (c.env) env.set("POSTVANE_DAEMON", c.env);
        std::string what = std::string(c.file) + " / " + (c.env ? c.env : "unset") + " / " +
                           ::testing::PrintToString(c.args);
        auto sources = read(c.args);
        EXPECT_EQ(sources->options().contains("daemon"), c.set) << what;
        if (!c.mistake) {
            EXPECT_TRUE(sources->mistakes().empty()) << what << ": " << sources->mistakes().front();
            continue;
        }
        ASSERT_EQ(sources->mistakes().size(), 1u) << what;
        std::string start = std::string(c.mistake).front() == ':' ? dir.file("config.txt") + c.mistake : c.mistake;
        EXPECT_EQ(sources->mistakes()[0].substr(0, start.size()), start) << what;
    }
}

// The command that drops every table is taken from the command line alone: named in a
// settings file or the environment, whatever its value, it is a mistake of its own line.
TEST_F(ConfigSources, PurgeDatabaseOnlyFromTheCommandLine) {
    write(dir.file("config.txt"), "rabbitmq-outbox: out\npurge-database: no\n");
    auto sources = read({});
    EXPECT_FALSE(sources->options().contains("purge-database"));
    ASSERT_EQ(sources->mistakes().size(), 1u);
    EXPECT_EQ(sources->mistakes()[0], dir.file("config.txt") +
                                          ":2: 'purge-database' is taken from the command line only (--purge-database): "
                                          "it drops every table; remove the line");
    write(dir.file("config.txt"), "");
    environment.set("POSTVANE_PURGE_DATABASE", "yes");
    sources = read({});
    EXPECT_FALSE(sources->options().contains("purge-database"));
    ASSERT_EQ(sources->mistakes().size(), 1u);
    EXPECT_EQ(sources->mistakes()[0], "The environment variable POSTVANE_PURGE_DATABASE is not taken: 'purge-database' "
                                      "is taken from the command line only (--purge-database); unset it");
    unsetenv("POSTVANE_PURGE_DATABASE");
    EXPECT_TRUE(read({"--purge-database"})->options().contains("purge-database"));
}

TEST_F(ConfigSources, EmptyValuesCountAsGiven) {
    write(dir.file("config.txt"), "rabbitmq-outbox:\n");
    environment.set("POSTVANE_RABBITMQ_INBOX", "");
    auto sources = read({"--rabbitmq-exchange=", "--rabbitmq-local", "first", "--rabbitmq-local", "second"});
    auto const& options = sources->options();
    for (char const* name : {"rabbitmq-outbox", "rabbitmq-inbox", "rabbitmq-exchange"}) {
        EXPECT_TRUE(options.contains(name)) << name;
        EXPECT_EQ(options.get(name, "fallback"), "") << name;
    }
    EXPECT_EQ(options.get("rabbitmq-results", "fallback"), "fallback");
    // given twice: the later value
    EXPECT_EQ(options.get("rabbitmq-local"), "second");
}

TEST_F(ConfigSources, UnknownNamesInFileAndEnvironmentAreIgnored) {
    write(dir.file("config.txt"), "no-such-option: 1\nrabbitmq-outbox: out\n");
    environment.set("POSTVANE_NO_SUCH_OPTION", "1");
    EXPECT_EQ(read({})->options().get("rabbitmq-outbox"), "out");
}

TEST_F(ConfigSources, Failures) {
    // no default file
    EXPECT_EQ(message({}), "Failed to parse " + dir.file("config.txt") +
                               ": the file does not exist (name another one with --config-file FILE)");
    write(dir.file("config.txt"), "");
    // each names the file and the reason
    EXPECT_EQ(message({"--config-file", dir.file("missing.txt")}),
              "Unable to load config file " + dir.file("missing.txt") + ": No such file or directory");
    EXPECT_EQ(message({"--config-file", dir.path()}),
              "Unable to load config file " + dir.path() + ": it is a folder, not a file");
}

// A bad command line is named in one line, never the whole usage text, and only whole
// option names are taken.
TEST_F(ConfigSources, CommandLineMistakesAreNamed) {
    write(dir.file("config.txt"), "");
    struct Case {
        std::vector<std::string> args;
        char const* message;
    } const cases[] = {
        {{"--no-such-option"}, "Unknown option --no-such-option (postvane --help lists every option)"},
        // a prefix of an option is no option (it was taken as smtp-protection)
        {{"--smtp-prot", "25"}, "Unknown option --smtp-prot; did you mean 'smtp-port'? (postvane --help lists every option)"},
        {{"--smtp"}, "Unknown option --smtp (postvane --help lists every option)"},
        // one dash: named with the option it may stand for
        {{"-smpt-port=2525"},
         "Unknown option -smpt-port: options begin with two dashes; did you mean 'smtp-port'? (postvane --help lists every "
         "option)"},
        {{"-smtp-port", "3"},
         "Unknown option -smtp-port: options begin with two dashes (--smtp-port) (postvane --help lists every option)"},
        {{"--rabbitmq-outbox"}, "The option --rabbitmq-outbox needs a value: <queue> (postvane --help)"},
        // a value forgotten in the middle
        {{"--smtp-port", "--smtp-threads", "2"},
         "The option --smtp-port needs a value: <ports>, and --smtp-threads is the next option (postvane --help)"},
        {{"x", "--daemon=maybe"},
         "The option --daemon cannot be \"maybe\": it takes true, yes, on or 1 (on), false, no, off or 0 (off), or "
         "nothing for on (postvane --help)"},
        // a word after a flag that is neither on nor off, nor a recipient (it was taken as
        // one: "maybe is not a valid recipient address")
        {{"--loopback", "maybe"},
         "The option --loopback cannot be \"maybe\": it takes true, yes, on or 1 (on), false, no, off or 0 (off), or "
         "nothing for on (postvane --help)"},
        {{"--purge-database", ""},
         "The option --purge-database cannot be \"\": it takes true, yes, on or 1 (on), false, no, off or 0 (off), or "
         "nothing for on (postvane --help)"},
        // one settings file is read (the first was dropped without a word)
        {{"--config-file", "a.txt", "--config-file=b.txt"},
         "The option --config-file is given 2 times (a.txt, b.txt): one settings file is read, name one"},
    };
    for (auto const& c : cases) EXPECT_EQ(message(c.args), c.message) << c.args[0];
    // whole names with two dashes, values after "=" or apart, a value that looks like an
    // option, a flag alone, with "=" or with one of its words apart, and plain arguments
    // after "--"
    auto sources = read({"--smtp-port", "2525", "--smtp-protection=0", "--envelope", "--x", "--loopback", "no",
                         "--daemon", "a@example.test", "--ignore-dot=yes", "--", "--y"});
    auto const& options = sources->options();
    EXPECT_EQ(options.get("smtp-port"), "2525");
    EXPECT_EQ(options.get("smtp-protection"), "0");
    EXPECT_EQ(options.get("envelope"), "--x");
    EXPECT_FALSE(options.contains("loopback"));
    EXPECT_TRUE(options.contains("daemon"));
    EXPECT_TRUE(options.contains("ignore-dot"));
    ASSERT_EQ(options.argc(), 2u);
    EXPECT_EQ(options.arg(0), "a@example.test");
    EXPECT_EQ(options.arg(1), "--y");
}

// Settings-file lines that are no known setting are warnings naming the file, the line
// and the nearest known name; the start goes on without them. A comment after a value
// stops the start, naming the line, and nothing of the line is taken.
TEST_F(ConfigSources, FileMistakesAreWarnings) {
    std::string const commented =
        "' begins with \"#\" or holds one after a blank: a comment after a value is not read as one, and the line "
        "is not taken; put the comment on a line of its own (a value with \" #\" in it goes in the environment or "
        "on the command line, where it is taken whole)";
    struct Case {
        char const* line;
        std::string warning;  // after "<file>:2: "; empty: none
        bool stops = false;   // the one mistake instead of a warning
    } const cases[] = {
        {"smpt-port: 2525", "unknown setting 'smpt-port' is ignored; did you mean 'smtp-port'?"},
        {"wibble: 1", "unknown setting 'wibble' is ignored"},
        {"SMTP-PORT = 2525", "unknown setting 'SMTP-PORT' is ignored; did you mean 'smtp-port'?"},
        {"smtp-port 2525", "this line is no setting (name: value), it is ignored; did you mean 'smtp-port'?"},
        {"just words", "this line is no setting (name: value), it is ignored"},
        {"smtp-port: 2525", ""},
        {"  # an indented comment", ""},
        {"; a comment", ""},
        {"\t", ""},
        {"daemon: no", ""},
        // a comment after blanks is a comment; a line that is no setting is not read
        // for a setting inside it
        {"  # version: yes", ""},
        {"\t; version: yes", ""},
        {"was version: yes", "this line is no setting (name: value), it is ignored"},
        {"version yes: 1", "this line is no setting (name: value), it is ignored; did you mean 'version'?"},
        // a second line of one name: both lines named, the later one taken
        {"rabbitmq-outbox: other", "'rabbitmq-outbox' is set again (first on line 1): line 2 is taken"},
        // the other forms of a setting
        {"smtp-threads=2", ""},
        {"smtp-threads : 2", ""},
        {"smtp-threads\t:\t2", ""},
        // a password's blanks at its end are not read, and said
        {"www-password: secret  ",
         "the blanks after the value of 'www-password' are not part of it (a password that ends in a blank goes in "
         "the environment or on the command line, where it is taken whole)"},
        // a byte-order mark before a later line (two files put together) is said as what it
        // is (it was "unknown setting '<mark>smtp-threads' ... did you mean 'smtp-threads'?")
        {"\xEF\xBB\xBFversion: yes",
         "the line begins with a byte-order mark (the bytes EF BB BF, which editors do not show), read only before "
         "the first line of a file: the line is ignored; remove the mark to set 'version'"},
        {"\xEF\xBB\xBFversoin: yes",
         "the line begins with a byte-order mark (the bytes EF BB BF, which editors do not show), read only before "
         "the first line of a file: the line is ignored; did you mean 'version'?"},
        // a comment after a value: it was part of the value (a queue of that whole name, a
        // password of the whole text); numbers and flags refused it as no value
        {"rabbitmq-results: tc8r # the results queue", "the value of 'rabbitmq-results" + commented, true},
        {"www-password: pw8 # the page's password", "the value of 'www-password" + commented, true},
        {"smtp-threads: 2\t# two", "the value of 'smtp-threads" + commented, true},
        {"version: yes # print it", "the value of 'version" + commented, true},
        {"rabbitmq-results: # none yet", "the value of 'rabbitmq-results" + commented, true},
        // a "#" inside a word is part of the value
        {"www-url: https://mail.example.test/#status", ""},
        {"www-password: pw#8", ""},
    };
    for (auto const& c : cases) {
        write(dir.file("config.txt"), std::string("rabbitmq-outbox: out\n") + c.line + "\n");
        auto sources = read({});
        std::string name = std::string(c.line).substr(0, std::string(c.line).find(':'));
        if (c.stops) {
            EXPECT_TRUE(sources->warnings().empty()) << c.line << ": " << sources->warnings().front();
            ASSERT_EQ(sources->mistakes().size(), 1u) << c.line;
            EXPECT_EQ(sources->mistakes()[0], dir.file("config.txt") + ":2: " + c.warning) << c.line;
            EXPECT_FALSE(sources->options().contains(name)) << c.line;
            continue;
        }
        EXPECT_TRUE(sources->mistakes().empty()) << c.line << ": " << sources->mistakes().front();
        if (c.warning.empty()) {
            EXPECT_TRUE(sources->warnings().empty()) << c.line << ": " << sources->warnings().front();
            continue;
        }
        ASSERT_EQ(sources->warnings().size(), 1u) << c.line;
        EXPECT_EQ(sources->warnings()[0], dir.file("config.txt") + ":2: " + c.warning) << c.line;
        EXPECT_FALSE(sources->options().contains("version")) << c.line;
        EXPECT_EQ(sources->options().get("rabbitmq-outbox"), std::string(c.line).find("other") == std::string::npos ? "out" : "other");
    }
    // the environment and the command line take a value whole, " #" and all
    environment.set("POSTVANE_WWW_PASSWORD", "pw8 # x");
    write(dir.file("config.txt"), "");
    EXPECT_EQ(read({})->options().get("www-password"), "pw8 # x");
    EXPECT_EQ(read({"--rabbitmq-results", "r # s"})->options().get("rabbitmq-results"), "r # s");
    // a byte-order mark before the first line is no part of its name (the line was an
    // unknown setting "did you mean" itself); a tab inside a value is part of it
    write(dir.file("config.txt"), "\xEF\xBB\xBFsmtp-threads: 2\nsmtp-password: a\tb \t\n");
    {
        auto sources = read({});
        EXPECT_EQ(sources->options().get("smtp-threads"), "2");
        EXPECT_EQ(sources->options().get("smtp-password"), "a\tb");
        ASSERT_EQ(sources->warnings().size(), 1u);
        EXPECT_EQ(sources->warnings()[0].substr(0, dir.file("config.txt").size() + 3), dir.file("config.txt") + ":2:");
    }
    // the file that --config-file names is checked the same way
    write(dir.file("other.txt"), "rabbitmq-outbx: out\n");
    auto sources = read({"--config-file", dir.file("other.txt")});
    ASSERT_EQ(sources->warnings().size(), 1u);
    EXPECT_EQ(sources->warnings()[0], dir.file("other.txt") +
                                          ":1: unknown setting 'rabbitmq-outbx' is ignored; did you mean 'rabbitmq-outbox'?");
    // a flag with a value that is neither on nor off is a mistake, which stops the start
    write(dir.file("config.txt"), "loopback: maybe\n");
    sources = read({});
    ASSERT_EQ(sources->mistakes().size(), 1u);
    EXPECT_EQ(sources->mistakes()[0], dir.file("config.txt") +
                                          ":1: the setting 'loopback' cannot be \"maybe\": it takes true, yes, on or 1 "
                                          "(on), false, no, off or 0 (off)");
}

// The quorum-queue script reads the server's settings file too: one table of lines,
// read by both (it took "name=value" for no setting, and a comment after blanks or ";"
// for one).
TEST_F(ConfigSources, TheQuorumScriptReadsTheFileAsTheServerDoes) {
    std::string const lines =
        "\xEF\xBB\xBFrabbitmq-outbox: first\n"
        "rabbitmq-inbox=in\n"
        "rabbitmq-local = local \t\r\n"
        "\trabbitmq-dsn\t:\td\tsn\t\n"
        "  # rabbitmq-results: commented\n"
        "; rabbitmq-failure: commented\n"
        "was rabbitmq-success: no setting\n"
        "rabbitmq-retry retry\n"
        "rabbitmq-reports: a: b=c\n"
        "rabbitmq-refused:\n"
        "rabbitmq-outbox: second\n";
    write(dir.file("config.txt"), lines);
    std::map<std::string, std::string> server = Tavolen::Toolbox::ConfigFile(dir.file("config.txt")).values();
    int status = -1;
    std::string printed = Testing::capture(
        "/usr/bin/python3 -c 'import json, runpy, sys; "
        "print(json.dumps(runpy.run_path(sys.argv[1])[\"settings\"](sys.argv[2])))' " QUORUM_SCRIPT " " +
            dir.file("config.txt") + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << printed;
    std::map<std::string, std::string> script;
    Tavolen::JSON::parse(printed.c_str(), printed.size()).members([&](char const* name, Tavolen::JSON::Value const& value) {
        script[name] = value.str();
    });
    EXPECT_EQ(script, server) << printed;
    EXPECT_EQ(server.at("rabbitmq-outbox"), "second");
    EXPECT_EQ(server.at("rabbitmq-dsn"), "d\tsn");
    EXPECT_EQ(server.count("rabbitmq-results") + server.count("rabbitmq-success") + server.count("rabbitmq-retry"), 0u);
    // a comment after a value stops the start, and the script too (it declared a queue of
    // the whole text)
    write(dir.file("config.txt"), "rabbitmq-outbox: out\nrabbitmq-results: tc8r # the results queue\n");
    printed = Testing::capture(
        "/usr/bin/python3 -c 'import runpy, sys; runpy.run_path(sys.argv[1])[\"settings\"](sys.argv[2])' " QUORUM_SCRIPT
        " " + dir.file("config.txt") + " 2>&1",
        &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(printed.find(dir.file("config.txt") + ":2: the value of 'rabbitmq-results' begins with \"#\""),
              std::string::npos)
        << printed;
    EXPECT_EQ(read({})->mistakes().size(), 1u);
}

TEST(ConfigUsage, MatchesTheGoldenFile) {
    std::string golden = Testing::readFile(USAGE_GOLDEN);
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(Config::File::usage(), golden);
}

TEST(ConfigReading, SectionErrorsNameTheOption) {
    Tavolen::Toolbox::Options options(Config::variables, Config::booleans);
    char const* argv[] = {"postvane", "--rabbitmq-encoding", "zip", nullptr};
    ASSERT_TRUE(options.parse(3, argv));
    Config::Proxy proxy(&options);

    auto worded = [&](auto&& reader) -> std::string {
        try {
            Config::reading(proxy, reader);
        } catch (std::runtime_error const& error) {
            return error.what();
        }
        return "(no error)";
    };
    EXPECT_EQ(worded([&] { Config::Encoding encoding(proxy.get("rabbitmq-encoding")); }),
              "Error with config file option 'rabbitmq-encoding': unknown encoding zip");
    // a check names the option it concerns again before it fails
    EXPECT_EQ(worded([&] {
                  proxy.get("rabbitmq-outbox");
                  proxy.name("rabbitmq-qos");
                  throw Tavolen::Dns::Exception("bad", Tavolen::Dns::Unknown);
              }),
              "Error with config file option 'rabbitmq-qos': bad");
    // no option named: the message and the exception's type stay
    proxy.name("");
    EXPECT_THROW(Config::reading(proxy, [] { throw Tavolen::Dns::TimeoutException(); }),
                 Tavolen::Dns::TimeoutException);
    EXPECT_EQ(worded([] { throw std::runtime_error("plain"); }), "plain");
    // only the runtime_error family is worded
    proxy.name("www-port");
    EXPECT_THROW(Config::reading(proxy, [] { throw std::logic_error("logic"); }), std::logic_error);
    try {
        Config::reading(proxy, [] { throw std::logic_error("logic"); });
    } catch (std::logic_error const& error) {
        EXPECT_STREQ(error.what(), "logic");
    }
}

TEST(ConfigMasked, HidesPasswordsOfAddresses) {
    struct Case {
        char const* text;
        char const* masked;
    } const cases[] = {
        {"amqp://guest:secret@broker.test:5672/vhost", "amqp://guest:****@broker.test:5672/vhost"},
        {"socks://user:p@ss@proxy.test:1080", "socks://user:****@proxy.test:1080"},
        {"https://token@host.test/path", "https://****@host.test/path"},
        {"http://host.test/a@b", "http://host.test/a@b"},
        {"mysql://db.test/name?x=a@b", "mysql://db.test/name?x=a@b"},
        {"/etc/postvane/config.txt", "/etc/postvane/config.txt"},
        {"user:secret@host", "user:secret@host"},
        {"", ""},
    };
    for (auto const& c : cases) EXPECT_EQ(Config::masked(c.text), c.masked) << c.text;
}

TEST(ConfigIdentifier, Vectors) {
    EXPECT_EQ(Config::Identifier::hash("", 0), 0x553e93901e462a6eULL);
    // the outgoing address alone, the web options not given
    EXPECT_EQ(Config::Identifier::compute("", {"192.168.1.10", "", "", ""}), -607521496);
    EXPECT_EQ(uint32_t(Config::Identifier::compute("0", {"192.168.1.10", "", "", ""})), 3687445800u);
    EXPECT_EQ(Config::Identifier::compute("abc", {"192.168.1.10", "", "", ""}), -607521496);
    // a given server-id is cut to 32 bits; one that is 0 after the cut is hashed
    EXPECT_EQ(Config::Identifier::compute("7", {"192.168.1.10"}), 7);
    EXPECT_EQ(Config::Identifier::compute("-5", {}), -5);
    EXPECT_EQ(Config::Identifier::compute("4294967303", {}), 7);
    EXPECT_EQ(Config::Identifier::compute("4294967296", {}), 0);
    EXPECT_EQ(Config::Identifier::compute("4294967296", {"192.168.1.10", "", "", ""}), -607521496);
    // every text takes part, in its place
    EXPECT_NE(Config::Identifier::compute("", {"192.168.1.10", "", "8080", ""}), -607521496);
    EXPECT_NE(Config::Identifier::compute("", {"192.168.1.10", "", "8080", ""}),
              Config::Identifier::compute("", {"192.168.1.10", "", "", "8080"}));
}

TEST_F(ConfigSources, FileComputesTheIdentifierAndTheMode) {
    // the delivery logs write into the test's directory
    std::string logs;
    for (char const* name : {"send", "download", "received", "www"}) {
        logs += std::string(name) + "-bin-log: " + dir.file(std::string(name) + ".bin") + "\n";
        logs += std::string(name) + "-log: " + dir.file(std::string(name) + ".log") + "\n";
    }
    logs += "www-dir: " + dir.path() + "\nwww-host: testhost\n";
    write(dir.file("config.txt"), "www-port: 8080\n");
    auto file = [&](std::vector<std::string> args) {
        Config::Log::release();
        args.insert(args.begin(), "postvane-test");
        std::vector<char const*> argv;
        for (auto const& arg : args) argv.push_back(arg.c_str());
        argv.push_back(nullptr);
        return std::make_unique<Config::File>(int(args.size()), argv.data(), origin());
    };
    write(dir.file("config-test.txt"), "www-port: 8080\n" + logs);
    // the outgoing address towards a loopback probe is 127.0.0.1
    EXPECT_EQ(file({})->identifier(), Config::Identifier::compute("", {"127.0.0.1", "", "8080", ""}));
    EXPECT_EQ(file({"--www-ip", "192.0.2.1"})->identifier(),
              Config::Identifier::compute("", {"127.0.0.1", "192.0.2.1", "8080", ""}));
    EXPECT_EQ(file({"--server-id", "7"})->identifier(), 7);
    EXPECT_EQ(file({})->path(), dir.file("config-test.txt"));
    EXPECT_TRUE(file({})->versioned());

    struct Case {
        std::vector<std::string> args;
        bool command;
    } const cases[] = {
        {{}, false},
        {{"--ignore-dot", "--envelope", "a@example.test", "--daemon"}, false},
        {{"rcpt@example.test"}, true},
        {{"--version"}, true},
        {{"--list-ips"}, true},
        {{"--extract-recipients"}, true},
        {{"--repair-database"}, true},
        {{"--purge-database"}, true},
        {{"--notify-cluster"}, true},
        {{"--list-cluster"}, true},
    };
    for (auto const& c : cases) EXPECT_EQ(file(c.args)->commandMode(), c.command) << ::testing::PrintToString(c.args);
}
