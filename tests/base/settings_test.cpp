/*
 * Checks how settings are read from configuration files, environment variables and the command
 * line, and which source wins when several name the same setting. ConfigFile is tested alone
 * first, from a single line up to whole files written into a temporary directory. Options is then
 * given each kind of source separately, and at last all of them one after another on the same
 * object, where a later source overrides an earlier one. The helpers keep argument texts alive and
 * remove environment variables again, so that a test leaves nothing behind for the next.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>
#include "base/toolbox/configfile.h"
#include "base/toolbox/options.h"
#include "fixture.h"

using namespace Tavolen::Toolbox;

namespace {

// Binary mode keeps the line ends and the byte-order mark exactly as given. The temporary stream
// closes at the end of the statement, so the file is complete before a test reads it.
void write(std::string const& path, std::string const& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Both lists end with a null pointer. "name" is a prefix of "nametag", which the test of ambiguous
// abbreviations relies on.
char const* valued[] = {"rabbitmq-address", "smtp-threads", "config-file", "log", "name", "nametag", nullptr};
char const* flags[] = {"daemon", "verbose", "quiet", nullptr};

// an argument vector that outlives the call (the scanner reorders the pointers)
struct Argv {
    // The pointers refer to the characters held in texts, so they are taken after texts has its
    // final content, and texts must not change later. A copy of this object would still point into
    // the strings of the first one. The closing null pointer follows the convention for argv and
    // is not counted by argc().
    explicit Argv(std::vector<std::string> arguments) : texts(std::move(arguments)) {
        for (auto& text : texts) pointers.push_back(text.c_str());
        pointers.push_back(nullptr);
    }
    int argc() const { return int(texts.size()); }
    char const** argv() { return pointers.data(); }
    std::vector<std::string> texts;
    std::vector<char const*> pointers;
};

// sets environment variables for one test and removes them afterwards
class Environment {
public:
    void set(char const* name, char const* value) {
        // The 1 lets the new value replace an existing one.
        setenv(name, value, 1);
        names_.push_back(name);
    }
    // Runs also when a failed ASSERT leaves the test early. Variables are removed, not set back to
    // a value they had before.
    ~Environment() {
        for (auto const& name : names_) unsetenv(name.c_str());
    }

private:
    std::vector<std::string> names_;
};

// The arguments that belong to no option. Here argc() counts those alone, without the program
// name.
std::vector<std::string> argumentsOf(Options const& options) {
    std::vector<std::string> result;
    for (unsigned int i = 0; i < options.argc(); ++i) result.push_back(options.arg(i));
    return result;
}

} // namespace

TEST(ConfigFile, Syntax) {
    Testing::TempDir dir;
    std::string path = dir.file("config.txt");
    // the byte-order mark an editor may write before the first line is no part of it
    write(path,
          "\xEF\xBB\xBFplain=1\n"
          "spaced = 2\n"
          "colon: 3\n"
          "tight:4\n"
          "   lead\t: 5\n"
          "empty:\n"
          "a: b:c=d\n"
          "trail: x y \t\r\n"
          "# hash: no\n"
          "; semi: no\n"
          " #blank: yes\n"
          "no separator here\n"
          "\n"
          "twice: first\n"
          "two words: last\n"
          "twice: second\n"
          "=nameless\n"
          "crlf: value\r\n"
          "tabbed:\ta\tb\t\n"
          "last: without newline");
    ConfigFile file(path);
    EXPECT_EQ(file.error(), "");
    // Comparing the whole map also proves what was left out: comments, the line without a
    // separator, the one without a name and the key of two words. Of two equal keys the later
    // value stays, and a line is split at its first separator, so "a: b:c=d" keeps "b:c=d".
    std::map<std::string, std::string> expected = {
        {"plain", "1"}, {"spaced", "2"}, {"colon", "3"}, {"tight", "4"}, {"lead", "5"}, {"empty", ""},
        {"a", "b:c=d"}, {"trail", "x y"}, {"twice", "second"}, {"crlf", "value"}, {"last", "without newline"},
        {"tabbed", "a\tb"},
    };
    EXPECT_EQ(file.values(), expected);
    // get() returns an empty string for an empty setting and for a missing one, so exists() is
    // needed to tell them apart.
    EXPECT_TRUE(file.exists("empty"));
    EXPECT_FALSE(file.exists("missing"));
    EXPECT_EQ(file.get("missing"), "");
    EXPECT_EQ(file["a"], "b:c=d");
    // the one splitting of a line that the file's checks share: an indented comment is
    // a comment, and a line that is no setting yields none from inside it
    struct Case {
        char const* line;
        ConfigLine::Kind kind;
        char const* key;
        char const* value;
        // Set when blanks or tabs after the value were dropped. A carriage return alone does not
        // count: "pass word\r" leaves it false, "a b \r" makes it true.
        bool trimmed = false;
        // Tells split() that this is the first line of a file. Otherwise the three bytes of the
        // mark stay part of the key, as in the last case.
        bool first = false;
    } const cases[] = {
        {"  # version: yes", ConfigLine::blank, "", ""},
        {"\t;version: yes", ConfigLine::blank, "", ""},
        {"  \r", ConfigLine::blank, "", ""},
        {"was version: yes", ConfigLine::malformed, "was", ""},
        {"=nameless", ConfigLine::malformed, "", ""},
        {"\tlead = a b \r", ConfigLine::setting, "lead", "a b", true},
        {"empty:", ConfigLine::setting, "empty", ""},
        // a tab inside a value is part of it; blanks and tabs after it are not, and said
        {"www-password:\tpass\tword\t ", ConfigLine::setting, "www-password", "pass\tword", true},
        {"www-password: pass word\r", ConfigLine::setting, "www-password", "pass word"},
        {"smtp-threads : 2", ConfigLine::setting, "smtp-threads", "2"},
        {"smtp-threads\t=2", ConfigLine::setting, "smtp-threads", "2"},
        // a byte-order mark before the first line only
        {"\xEF\xBB\xBFserver-id: 7", ConfigLine::setting, "server-id", "7", false, true},
        {"\xEF\xBB\xBFserver-id: 7", ConfigLine::setting, "\xEF\xBB\xBFserver-id", "7"},
    };
    for (auto const& c : cases) {
        auto line = ConfigFile::split(c.line, c.first);
        EXPECT_EQ(line.kind, c.kind) << c.line;
        EXPECT_EQ(line.key, c.key) << c.line;
        EXPECT_EQ(line.value, c.value) << c.line;
        EXPECT_EQ(line.trimmed, c.trimmed) << c.line;
    }
}

TEST(ConfigFile, LongLinesDoNotEndTheFile) {
    Testing::TempDir dir;
    std::string path = dir.file("long.txt");
    std::string huge(100000, 'v');
    // The 20000 characters without a separator must be dropped as one line. If the rest of a long
    // line were taken for a new one, or ended the reading, the settings around it would suffer.
    write(path, "before: 1\nlong: " + huge + "\n" + std::string(20000, 'x') + "\nafter: 2\n");
    ConfigFile file;
    ASSERT_TRUE(file.parse(path));
    EXPECT_EQ(file.get("before"), "1");
    EXPECT_EQ(file.get("long"), huge);
    EXPECT_EQ(file.get("after"), "2");
}

TEST(ConfigFile, MissingFileKeepsEarlierSettings) {
    Testing::TempDir dir;
    write(dir.file("one"), "a: 1\n");
    write(dir.file("two"), "b: 2\n");
    ConfigFile file;
    ASSERT_TRUE(file.parse(dir.file("one")));
    // A file that cannot be opened sets the error but leaves the settings alone. The next
    // successful parse clears the error and replaces the whole set, so "a" is gone afterwards.
    EXPECT_FALSE(file.parse(dir.file("none")));
    EXPECT_EQ(file.error(), "File " + dir.file("none") + " could not be opened");
    EXPECT_EQ(file.get("a"), "1");
    ASSERT_TRUE(file.parse(dir.file("two")));
    EXPECT_EQ(file.error(), "");
    EXPECT_FALSE(file.exists("a"));
    EXPECT_EQ(file.get("b"), "2");
    ConfigFile copy = file;
    EXPECT_EQ(copy.get("b"), "2");
}

TEST(Options, CommandLineForms) {
    struct Case {
        std::vector<std::string> arguments;
        bool ok;
        char const* address;   // null: not given
    };
    // A single dash and an unambiguous abbreviation work like the full name. An empty value after
    // the equals sign counts as given, unlike no value at all. An unknown option makes parse()
    // return false, but the options after it are still read. A flag refuses a value and stays
    // unset.
    std::vector<Case> const cases = {
        {{"prog", "--rabbitmq-address", "amqp://x"}, true, "amqp://x"},
        {{"prog", "--rabbitmq-address=amqp://x"}, true, "amqp://x"},
        {{"prog", "-rabbitmq-address", "amqp://x"}, true, "amqp://x"},
        {{"prog", "--rabbit", "amqp://x"}, true, "amqp://x"},
        {{"prog", "--rabbitmq-address="}, true, ""},
        {{"prog", "--rabbitmq-address"}, false, nullptr},
        {{"prog", "--unknown", "--rabbitmq-address", "amqp://x"}, false, "amqp://x"},
        {{"prog", "--nam", "x"}, false, nullptr},   // name or nametag
        {{"prog", "--verbose=1"}, false, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.arguments.size() > 1 ? c.arguments[1] : "");
        Options options(valued, flags);
        Argv argv(c.arguments);
        EXPECT_EQ(options.parse(argv.argc(), argv.argv()), c.ok);
        EXPECT_EQ(options.contains("rabbitmq-address"), c.address != nullptr);
        // The default applies if the option was not given; an empty value that was given is
        // returned as it is.
        EXPECT_EQ(options.get("rabbitmq-address", "default"), c.address ? c.address : "default");
        EXPECT_FALSE(options.contains("verbose"));
    }
}

TEST(Options, FlagsAndPlainArguments) {
    Options options(valued, flags);
    // "file" is taken as the value of --log and so is not a plain argument. After "--" everything
    // is plain, even what looks like an option.
    Argv argv({"prog", "first", "--daemon", "second", "--log", "file", "third", "--", "--quiet", "-x"});
    ASSERT_TRUE(options.parse(argv.argc(), argv.argv()));
    EXPECT_TRUE(options.contains("daemon"));
    EXPECT_FALSE(options.contains("quiet"));
    EXPECT_EQ(options.get("log"), "file");
    std::vector<std::string> plain = {"first", "second", "third", "--quiet", "-x"};
    EXPECT_EQ(argumentsOf(options), plain);
    // An index past the end yields an empty string, so callers need no check of argc().
    EXPECT_EQ(options.arg(5), "");
    EXPECT_EQ(options.arg(1000), "");

    // a second scan gives the same, not a doubled list
    Argv again({"prog", "first", "--daemon", "second", "--log", "file", "third", "--", "--quiet", "-x"});
    ASSERT_TRUE(options.parse(again.argc(), again.argv()));
    EXPECT_EQ(argumentsOf(options), plain);
    EXPECT_EQ(options.get("log"), "file");

    // Asking for a name that was not declared is no error and behaves like an option that was not
    // given.
    EXPECT_EQ(options.get("undeclared"), "");
    EXPECT_EQ(options.get("undeclared", "d"), "d");
    EXPECT_EQ(options.get("daemon", std::string("d")), "d");   // a flag has no value
    EXPECT_EQ(options.get(std::string("smtp-threads"), std::string("4")), "4");
    EXPECT_EQ(options.get("smtp-threads"), "");
}

TEST(Options, Environment) {
    Environment environment;
    environment.set("POSTVANE_SMTP_THREADS", "8");
    environment.set("POSTVANE_LOG", "");
    environment.set("POSTVANE_DAEMON", "on");
    environment.set("POSTVANE_VERBOSE", "false");
    environment.set("POSTVANE_QUIET", "No");
    environment.set("POSTVANE_NAME", "ignored by case");
    environment.set("postvane_nametag", "lower case is not read");
    Options options(valued, flags);
    // The variable's name is the prefix and the option in capitals, with dashes as underscores:
    // "smtp-threads" is read from POSTVANE_SMTP_THREADS. An empty text counts as given for a
    // valued option. For a flag, "false" and "No" mean off, so the case of the word does not
    // matter.
    ASSERT_TRUE(options.parseEnv("postvane"));
    EXPECT_EQ(options.get("smtp-threads"), "8");
    EXPECT_TRUE(options.contains("log"));
    EXPECT_EQ(options.get("log", "default"), "");
    EXPECT_TRUE(options.contains("daemon"));
    EXPECT_FALSE(options.contains("verbose"));
    EXPECT_FALSE(options.contains("quiet"));
    EXPECT_EQ(options.get("name"), "ignored by case");
    EXPECT_FALSE(options.contains("nametag"));
    // a flag's word that is neither on nor off is refused, an empty one too
    for (char const* word : {"", "disabled", "y", "2"}) {
        // Lives for one pass of the loop and replaces the "No" set above. The other variables are
        // still there and valid, so the exception can come from this word alone.
        Environment more;
        more.set("POSTVANE_QUIET", word);
        Options again(valued, flags);
        EXPECT_THROW(again.parseEnv("postvane"), std::runtime_error) << word;
    }
}

TEST(Options, PrecedenceOfAllSources) {
    Testing::TempDir dir;
    std::string defaults = dir.file("config.txt");
    std::string named = dir.file("named.txt");
    write(defaults,
          "rabbitmq-address: from-default\nsmtp-threads: 1\nlog: default-log\nname: default-name\n"
          "verbose: 1\nquiet: 0\nundeclared: x\n");
    write(named, "rabbitmq-address: from-named\nsmtp-threads: 3\ndaemon: false\n");
    Environment environment;
    environment.set("POSTVANE_SMTP_THREADS", "2");
    environment.set("POSTVANE_LOG", "env-log");
    environment.set("POSTVANE_QUIET", "yes");
    Argv argv({"postvane", "--config-file", named, "--rabbitmq-address", "from-command-line", "recipient@example.org"});

    // the order in which the configuration reader applies its sources
    Options options(valued, flags);
    // The command line is scanned twice: first to learn the name of the configuration file, then
    // again because that file has just overridden it. So "rabbitmq-address" goes from the default
    // file's value to the command line's, to the named file's and back to the command line's,
    // while "smtp-threads" goes 1, 2, 3. The undeclared key in the default file does not make
    // parse() fail.
    ASSERT_TRUE(options.parse(defaults));
    ASSERT_TRUE(options.parseEnv("postvane"));
    ASSERT_TRUE(options.parse(argv.argc(), argv.argv()));
    ASSERT_TRUE(options.contains("config-file"));
    ASSERT_TRUE(options.parse(options.get("config-file")));
    ASSERT_TRUE(options.parse(argv.argc(), argv.argv()));

    EXPECT_EQ(options.get("rabbitmq-address"), "from-command-line");
    EXPECT_EQ(options.get("smtp-threads"), "3");
    EXPECT_EQ(options.get("log"), "env-log");
    EXPECT_EQ(options.get("name"), "default-name");
    EXPECT_FALSE(options.contains("nametag"));
    // a flag is as the last source that names it says
    EXPECT_TRUE(options.contains("verbose"));
    // The default file turns this flag off and the environment turns it on again, so a flag can
    // change in both directions.
    EXPECT_TRUE(options.contains("quiet"));
    EXPECT_FALSE(options.contains("daemon"));
    // One entry, although the same arguments were scanned twice.
    EXPECT_EQ(argumentsOf(options), std::vector<std::string>{"recipient@example.org"});

    // A file that cannot be read is reported by the result, and the values gathered so far stay.
    EXPECT_FALSE(options.parse(dir.file("absent.txt")));
    EXPECT_EQ(options.get("smtp-threads"), "3");
}
