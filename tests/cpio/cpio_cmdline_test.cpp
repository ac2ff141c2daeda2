// mirrel's command line: which options, arguments and operands come out of
// cpio_getopt, what owner_parse makes of -R specifications, and the state
// that the options leave behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "cpio.h"
#include "err.h"

namespace {

// argv for a command line; the words stay alive as long as the object.
struct command_line {
    // The pointers in argv are taken only after the program name has been inserted, because the
    // insertion moves the strings and short ones keep their characters inside the string object.
    // For the same reason words must not change afterwards, and a copy of the object would have an
    // argv that still points into the original's words.
    explicit command_line(std::vector<std::string> args) : words(std::move(args)) {
        words.insert(words.begin(), "mirrel");
        for (std::string &w : words)
            argv.push_back(w.data());
        // A null pointer ends the vector, as it does for main; argc() leaves it out.
        argv.push_back(nullptr);
    }
    // Counts the program name, so the words "-i" and "a" give 3 while argv holds four pointers.
    int argc() const { return static_cast<int>(words.size()); }
    std::vector<std::string> words;
    std::vector<char *> argv;
};

// What one parse produced: "code" or "code=argument" per option (codes
// below 32 as numbers), then "--" and the operands left; an error ends the
// list with "?".
std::vector<std::string> parse(std::vector<std::string> words) {
    // The state only borrows the pointers of this object, so it has to live until the operands
    // have been copied into the result.
    command_line line(std::move(words));
    cpio_state state;
    // Count and vector start at the program name. cpio_getopt moves both forward as it consumes
    // words, which is why the same two fields describe just the operands once it has returned -1.
    state.arg_count = line.argc();
    state.arg_vector = line.argv.data();
    std::vector<std::string> out;
    for (;;) {
        const int code = cpio_getopt(state);
        if (code == -1)
            break;
        // Parsing stops at the first error, so a refused line yields the options before it and
        // "?", with neither the "--" marker nor operands.
        if (code == '?') {
            out.push_back("?");
            return out;
        }
        // Long options without a letter have small codes that would be unprintable as characters:
        // code 2 becomes "2", while the code 'i' becomes "i".
        std::string item =
            code < 32 ? std::to_string(code) : std::string(1, static_cast<char>(code));
        // Null means no argument, which differs from an empty one: "--format=" gives "H=", not
        // "H". The pointer must also be reset between options, or "-Wformat=newc -Wquiet" would
        // end in "5=newc" instead of "5".
        if (state.option_argument != nullptr)
            item += "=" + std::string(state.option_argument);
        out.push_back(item);
    }
    // This marker is added whether or not the command line had a "--" of its own; one that was
    // given is consumed by the parser and does not show up a second time.
    out.push_back("--");
    for (int i = 0; i < state.arg_count; ++i)
        out.emplace_back(state.arg_vector[i]);
    return out;
}

// Labels a failed check with the words of its case, each followed by a space; the program name is
// not among them.
std::string joined(const std::vector<std::string> &words) {
    std::string line;
    for (const std::string &w : words)
        line += w + " ";
    return line;
}

// Messages begin with the program name, so it is set before each test; the expected texts rely on
// the "mirrel: " prefix.
class MirrelCommandLine : public ::testing::Test {
protected:
    void SetUp() override { kofe_progname = "mirrel"; }
};

struct parse_case {
    std::vector<std::string> words;
    std::vector<std::string> expected;
};

// Each row is parsed with a fresh state and compared as a whole list, so order counts as well as
// content. In "-oW form odc", -W takes the next word as a long option name, "form" is completed to
// --format, and that option in turn takes "odc", giving "o" and "H=odc". The first operand stops
// the parser: in "-i a -v" the "-v" stays an operand.
TEST_F(MirrelCommandLine, AcceptedOptionWords) {
    const std::vector<parse_case> cases = {
        {{}, {"--"}},
        {{"-itv"}, {"i", "t", "v", "--"}},
        {{"-i", "-t", "-v", "pattern"}, {"i", "t", "v", "--", "pattern"}},
        // An argument is the rest of the word or the next word.
        {{"-C1024"}, {"C=1024", "--"}},
        {{"-C", "1024"}, {"C=1024", "--"}},
        {{"-ovH", "newc", "-Fout"}, {"o", "v", "H=newc", "F=out", "--"}},
        // Long options: exact names, unique prefixes, "=" arguments.
        {{"--form", "newc"}, {"H=newc", "--"}},
        {{"--format=newc"}, {"H=newc", "--"}},
        {{"--format="}, {"H=", "--"}},
        {{"--list", "--extract", "--null"}, {"t", "i", "0", "--"}},
        {{"--insecure", "--lzma", "--no-preserve-owner"}, {"1", "2", "3", "--"}},
        {{"--preserve-owner", "--quiet", "--version"}, {"4", "5", "6", "--"}},
        {{"--preserve-m", "--xz", "--owner", "0:0"}, {"m", "J", "R=0:0", "--"}},
        // -W long options, in the same and in the next word.
        {{"-W", "format=newc"}, {"H=newc", "--"}},
        {{"-Wformat=newc", "-Wquiet"}, {"H=newc", "5", "--"}},
        {{"-oW", "form", "odc"}, {"o", "H=odc", "--"}},
        // Operands end the options; "--" ends them too; "-" is an empty
        // group with no effect.
        {{"-i", "--", "-x"}, {"i", "--", "-x"}},
        {{"-i", "a", "-v"}, {"i", "--", "a", "-v"}},
        {{"-i", "-", "-v"}, {"i", "v", "--"}},
        {{"-p", "dest"}, {"p", "--", "dest"}},
    };
    for (const parse_case &c : cases)
        EXPECT_EQ(parse(c.words), c.expected) << joined(c.words);
}

struct refusal_case {
    std::vector<std::string> words;
    std::vector<std::string> expected; // ends with "?"
    std::string warning;               // "" when none is printed
};

// The options ahead of the bad one are still delivered: "-iQ" gives "i" and then "?". An
// abbreviation is resolved before its argument is judged, so "--lis=x" is reported under the full
// name --list, whereas unknown and ambiguous words are quoted as typed.
TEST_F(MirrelCommandLine, RefusedOptionWords) {
    const std::vector<refusal_case> cases = {
        {{"-iQ"}, {"i", "?"}, "mirrel: Option -Q is not supported\n"},
        {{"-i:"}, {"i", "?"}, "mirrel: Option -: is not supported\n"},
        {{"-C"}, {"?"}, "mirrel: Option -C requires an argument\n"},
        {{"-iW"}, {"i", "?"}, "mirrel: Option -W requires an argument\n"},
        {{"--p"}, {"?"},
         "mirrel: Ambiguous option --p (matches --preserve-owner and "
         "--preserve-modification-time)\n"},
        {{"--n"}, {"?"},
         "mirrel: Ambiguous option --n (matches --numeric-uid-gid and --null)\n"},
        {{"-W", "li"}, {"?"}, "mirrel: Ambiguous option -W li (matches --list and --link)\n"},
        {{"--list=x"}, {"?"}, "mirrel: Option --list does not allow an argument\n"},
        {{"--lis=x"}, {"?"}, "mirrel: Option --list does not allow an argument\n"},
        {{"--owner"}, {"?"}, "mirrel: Option --owner requires an argument\n"},
        {{"-Wowner"}, {"?"}, "mirrel: Option -W owner requires an argument\n"},
        {{"--bogus=1"}, {"?"}, "mirrel: Option --bogus=1 is not supported\n"},
        {{"-Wbogus"}, {"?"}, "mirrel: Option -W bogus is not supported\n"},
    };
    // The capture is closed before the checks, since only one capture of standard error may be
    // open at a time and the next row starts another. The text is compared in full, so an
    // additional line of output fails too.
    for (const refusal_case &c : cases) {
        ::testing::internal::CaptureStderr();
        const std::vector<std::string> got = parse(c.words);
        const std::string warning = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.expected) << joined(c.words);
        EXPECT_EQ(warning, c.warning) << joined(c.words);
    }
}

// ---- owner_parse -----------------------------------------------------------

struct owner_result {
    // Empty when the specification was accepted, otherwise the message.
    std::optional<std::string> error;
    // The ids start at -2 because owner_parse stores -1 for a part the specification leaves out;
    // an id that was never written can thus be told from one that was not given.
    int uid = -2;
    int gid = -2;
};

owner_result owner(const std::string &spec) {
    owner_result r;
    r.error = owner_parse(spec.c_str(), &r.uid, &r.gid);
    return r;
}

// A user of the system with its primary group, for the name forms.
struct system_user {
    std::string name;
    int uid;
    int gid;
};

// Looks up user id 0. The entry belongs to the C library and may be overwritten by the next
// lookup, so its fields are copied out at once. If there is no such user the name is empty, which
// callers must check before building a specification from it.
system_user some_user() {
    const struct passwd *pw = getpwuid(0);
    if (pw == nullptr)
        return {"", -1, -1};
    return {pw->pw_name, static_cast<int>(pw->pw_uid), static_cast<int>(pw->pw_gid)};
}

TEST_F(MirrelCommandLine, OwnerSpecificationsByNumber) {
    struct row {
        const char *spec;
        int uid;
        int gid;
    };
    // A part that is not given must come out as -1 rather than 0, which would mean root: "1234"
    // sets only the user and ":55" only the group. Both ":" and "." separate the two.
    const row rows[] = {
        {"0:0", 0, 0},
        {"0.0", 0, 0},
        {"1000:", 1000, -1}, // a number names no primary group
        {"1234", 1234, -1},
        {":55", -1, 55},
        {".55", -1, 55},
        {"7:", 7, -1},
    };
    for (const row &r : rows) {
        if (getpwnam(r.spec) != nullptr)
            continue; // a user that is called like a number
        const owner_result got = owner(r.spec);
        EXPECT_EQ(got.error, std::nullopt) << r.spec;
        EXPECT_EQ(got.uid, r.uid) << r.spec;
        EXPECT_EQ(got.gid, r.gid) << r.spec;
    }
}

TEST_F(MirrelCommandLine, OwnerSpecificationsByName) {
    const system_user user = some_user();
    ASSERT_FALSE(user.name.empty());
    const struct group *gr = getgrgid(static_cast<gid_t>(user.gid));
    ASSERT_NE(gr, nullptr);
    // Copied because the group lookups made by owner_parse may reuse the storage behind gr.
    const std::string group = gr->gr_name;

    // Without a separator the group stays untouched, even though the user has a primary group.
    owner_result r = owner(user.name);
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.uid, user.uid);
    EXPECT_EQ(r.gid, -1);

    r = owner(user.name + ":"); // the user's primary group comes along
    EXPECT_EQ(r.uid, user.uid);
    EXPECT_EQ(r.gid, user.gid);

    // The two halves are resolved separately, so a user name can be combined with a group number.
    r = owner(user.name + "." + "42");
    EXPECT_EQ(r.uid, user.uid);
    EXPECT_EQ(r.gid, 42);

    r = owner(":" + group);
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.uid, -1);
    EXPECT_EQ(r.gid, user.gid);
}

TEST_F(MirrelCommandLine, OwnerSpecificationsRefused) {
    struct row {
        std::string spec;
        std::string error;
    };
    // Longer than the message buffer. The text before the name takes 23 characters, so 104 of the
    // 300 letters fit into the 127 that a 128-byte buffer holds besides its terminating null, and
    // the closing quotes are lost.
    const std::string long_name(300, 'q');
    // A number has to be all digits and in range: "12x" is not cut to 12, and the twenty-digit
    // value is refused instead of wrapping to some other id. Whatever is not a usable number is
    // reported as a failed name lookup.
    const std::vector<row> rows = {
        {"", "Invalid empty user/group spec"},
        {"no-such-user-xq", "Couldn't lookup user ``no-such-user-xq''"},
        {"12x", "Couldn't lookup user ``12x''"},
        {"-5", "Couldn't lookup user ``-5''"},
        {"99999999999999999999", "Couldn't lookup user ``99999999999999999999''"},
        {"0:no-such-group-xq", "Couldn't lookup group ``no-such-group-xq''"},
        {":-1", "Couldn't lookup group ``-1''"},
        // The message is cut to fit its 128-byte buffer.
        {long_name, ("Couldn't lookup user ``" + long_name).substr(0, 127)},
    };
    for (const row &r : rows) {
        const owner_result got = owner(r.spec);
        ASSERT_NE(got.error, std::nullopt) << r.spec;
        EXPECT_EQ(got.error, r.error) << r.spec;
    }
}

// ---- The state the options leave ------------------------------------------

// Parses a whole command line into a state; the words must outlive it.
struct parsed {
    // Parses during construction. A fatal error ends the process here, so refused command lines
    // may be used only inside EXPECT_EXIT.
    explicit parsed(std::vector<std::string> args) : line(std::move(args)) {
        cpio_parse_command_line(state, line.argc(), line.argv.data());
    }
    // Declared before the state so that it is built first and destroyed last; the state keeps
    // pointers into it.
    command_line line;
    cpio_state state;
};

// The owner is restored by default only when the effective user is root, so the expected flags
// depend on who runs the tests.
int owner_bit() { return geteuid() == 0 ? KOFREL_EXTRACT_OWNER : 0; }

// Temporaries such as parsed({"-oc"}) live until the end of the whole check, so strings reached
// through their state are still valid when compared.
TEST_F(MirrelCommandLine, OptionEffects) {
    {
        parsed p({"-itv"});
        EXPECT_EQ(p.state.mode, 'i');
        EXPECT_EQ(p.state.list, 1);
        EXPECT_EQ(p.state.verbose, 1);
        EXPECT_EQ(p.state.block_size, 512);
        // The whole flag word is compared, so a default bit that is gained or lost fails here; the
        // later checks look at single bits.
        EXPECT_EQ(p.state.extract_flags, 0x10F62 | owner_bit());
    }
    {
        parsed p({"-t"}); // -t alone lists
        EXPECT_EQ(p.state.mode, 'i');
    }
    EXPECT_EQ(parsed({"-i", "-C1024"}).state.block_size, 1024);
    EXPECT_EQ(parsed({"-i", "-C", "1024"}).state.block_size, 1024);
    // The options are applied in order: -C sets 7 and the -B after it replaces that with 5120.
    EXPECT_EQ(parsed({"-i", "-C", "7", "-B"}).state.block_size, 5120);
    {
        parsed p({"-o", "--form", "newc", "-vv", "-F", "a.cpio", "-Z", "-z"});
        EXPECT_STREQ(p.state.output_format, "newc");
        EXPECT_EQ(p.state.verbose, 2);
        EXPECT_STREQ(p.state.file_name, "a.cpio");
        EXPECT_EQ(p.state.compression, 'z'); // the later option wins
    }
    EXPECT_STREQ(parsed({"-oc"}).state.output_format, "odc");
    // The compression field holds the option's own code, a letter such as 'z' or, for a long
    // option without a letter, its constant.
    EXPECT_EQ(parsed({"-o", "--lzma"}).state.compression, OPTION_LZMA);
    {
        parsed p({"-idmu", "--no-preserve-owner", "-r", "-0"});
        const int flags = p.state.extract_flags;
        EXPECT_EQ(flags & KOFREL_EXTRACT_NO_AUTODIR, 0);
        EXPECT_EQ(flags & KOFREL_EXTRACT_NO_OVERWRITE_NEWER, 0);
        EXPECT_NE(flags & KOFREL_EXTRACT_TIME, 0);
        // For root the bit is on by default, so the option has to clear it; for other users it is
        // clear already.
        EXPECT_EQ(flags & KOFREL_EXTRACT_OWNER, 0);
        EXPECT_EQ(p.state.rename_interactive, 1);
        EXPECT_EQ(p.state.null_separated, 1);
    }
    // The opposite option sets the bit for users other than root as well.
    EXPECT_NE(parsed({"-i", "--preserve-owner"}).state.extract_flags & KOFREL_EXTRACT_OWNER, 0);
    {
        // The guards stay for -i; pass mode drops those that would refuse
        // the user's own names; --insecure drops them all.
        const int guards = KOFREL_EXTRACT_SECURE_SYMLINKS | KOFREL_EXTRACT_SECURE_NODOTDOT |
                           KOFREL_EXTRACT_SECURE_NOABSOLUTEPATHS;
        EXPECT_EQ(parsed({"-i"}).state.extract_flags & guards, guards);
        EXPECT_EQ(parsed({"-pl", "d"}).state.extract_flags & guards,
                  KOFREL_EXTRACT_SECURE_SYMLINKS);
        parsed insecure({"-i", "--insecure"});
        EXPECT_EQ(insecure.state.extract_flags & guards, 0);
        EXPECT_TRUE(insecure.state.insecure);
    }
    {
        parsed p({"-ia", "-L", "-A", "--quiet"});
        EXPECT_EQ(p.state.restore_atime, 1);
        EXPECT_EQ(p.state.follow_symlinks, 1);
        EXPECT_EQ(p.state.append, 1);
        EXPECT_EQ(p.state.quiet, 1);
    }
    {
        parsed p({"-i", "--", "-x", "y"});
        // The "--" itself is not counted. The count is asserted first because the next line reads
        // the first operand.
        ASSERT_EQ(p.state.arg_count, 2);
        EXPECT_STREQ(p.state.arg_vector[0], "-x");
    }
}

TEST_F(MirrelCommandLine, OwnerOverrideCarriesNames) {
    const system_user user = some_user();
    ASSERT_FALSE(user.name.empty());
    const struct group *gr = getgrgid(static_cast<gid_t>(user.gid));
    ASSERT_NE(gr, nullptr);
    const std::string group = gr->gr_name;
    {
        // The trailing colon brings in the primary group, so both names must be recorded along
        // with both ids.
        parsed p({"-i", "-R", user.name + ":"});
        EXPECT_EQ(p.state.uid_override, user.uid);
        EXPECT_EQ(p.state.gid_override, user.gid);
        EXPECT_EQ(p.state.uname_override, user.name);
        EXPECT_EQ(p.state.gname_override, group);
    }
    {
        // A later -R overrides only the ids it names.
        parsed p({"-i", "-R", "0:0", "-R", ":" + group});
        // The first -R sets both ids to 0. The second has no user part, so its user id is -1,
        // which must leave the earlier 0 alone while the group is replaced.
        EXPECT_EQ(p.state.uid_override, 0);
        EXPECT_EQ(p.state.gid_override, user.gid);
    }
    // Checked only where id 4242 has no user, since otherwise a name would rightly be carried.
    if (getpwuid(4242) == nullptr) {
        // An id without a name carries no name, so that the disk writer
        // cannot look the old owner's name up again.
        parsed p({"-i", "-R", "4242"});
        EXPECT_EQ(p.state.uid_override, 4242);
        EXPECT_EQ(p.state.gid_override, -1);
        EXPECT_FALSE(p.state.uname_override.has_value());
    }
}

TEST_F(MirrelCommandLine, NamePatternsFromFileFollowNullOption) {
    char path[] = "/tmp/mirrel_patterns_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char patterns[] = "a b\0c\0";
    // The array has seven bytes, the last being the literal's own terminator; leaving it out
    // writes six, which are the two names "a b" and "c", each ended by a null.
    ASSERT_EQ(write(fd, patterns, sizeof patterns - 1), static_cast<ssize_t>(sizeof patterns - 1));
    close(fd);
    {
        // -0 has to come before -E because the file is read as soon as -E is handled. Split at
        // nulls, it gives two inclusions: "a b" is one of them and so is not excluded, while "a"
        // matches neither and is.
        parsed p({"-i", "-0", "-E", path});
        EXPECT_EQ(kofe_unmatched_inclusions(p.state.patterns), 2);
        EXPECT_EQ(kofe_excluded(p.state.patterns, "a b"), 0);
        EXPECT_EQ(kofe_excluded(p.state.patterns, "a"), 1);
        kofe_cleanup_exclusions(&p.state.patterns);
    }
    {
        // Given before -0, the file is read one name per line.
        parsed p({"-i", "-E", path, "-0", "-f", "zz*"});
        // The file has no newline, so reading by lines finds a single entry. The -f pattern is an
        // exclusion and does not add to the count.
        EXPECT_EQ(kofe_unmatched_inclusions(p.state.patterns), 1);
        kofe_cleanup_exclusions(&p.state.patterns);
    }
    unlink(path);
}

// Of two conflicting modes the later one is named first: "-i -o" complains about "-o and -i". The
// word after -C is always its argument, so "-3" is a bad block size rather than an option, and a
// size too large for the field is refused rather than truncated. -c picks an output format, hence
// the message about --format.
TEST_F(MirrelCommandLine, FatalCombinationsExitWithStatusOne) {
    struct row {
        std::vector<std::string> words;
        const char *message;
    };
    const std::vector<row> rows = {
        {{"-i", "-C", "0"}, "mirrel: Invalid blocksize 0"},
        {{"-i", "-C", "-3"}, "mirrel: Invalid blocksize -3"},
        {{"-i", "-C", "99999999999"}, "mirrel: Invalid blocksize 99999999999"},
        {{"-i", "-o"}, "mirrel: Cannot use both -o and -i"},
        {{"-p", "-i"}, "mirrel: Cannot use both -i and -p"},
        {{"-o", "-p"}, "mirrel: Cannot use both -p and -o"},
        {{"-o", "-t"}, "mirrel: Option -t requires -i"},
        {{"-o", "-n"}, "mirrel: Option -n requires -it"},
        {{"-i", "-c"}, "mirrel: Option --format requires -o"},
        {{"-i", "-H", "newc"}, "mirrel: Option --format requires -o"},
        {{"-o", "-l"}, "mirrel: Option -l requires -p"},
    };
    for (const row &r : rows) {
        // The command line is parsed in a child process, so its exit does not end the test run.
        // The message is a pattern searched for in the child's standard error, not compared with
        // all of it.
        EXPECT_EXIT(parsed p(r.words), ::testing::ExitedWithCode(1), r.message)
            << joined(r.words);
    }
}

} // namespace
