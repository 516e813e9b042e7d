// The test fixture's own contract: a started program's status, output and
// signal come back; one that outlives its limit is killed and says so; a
// tree reads back as it was built, whatever its modes; a temporary
// directory goes with everything in it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include "e2e/fixture.h"

using namespace fixture;

namespace {

struct RunCase {
    const char *name;
    std::vector<std::string> argv;
    std::chrono::microseconds limit;
    int status, signal;
    bool timed_out;
    const char *out, *err;
};

void PrintTo(const RunCase &c, std::ostream *os)
{
    *os << c.name;
}

class Runs : public testing::TestWithParam<RunCase> {};

TEST_P(Runs, OutcomeComesBack)
{
    const RunCase &c = GetParam();
    TempDir dir;
    Outcome o = run(dir.path(), c.argv, c.limit);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.signal, c.signal);
    EXPECT_EQ(o.timed_out, c.timed_out);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
}

// The limits decide no result: a program either ends at once or never does.
const auto ample = std::chrono::seconds(600);
INSTANTIATE_TEST_SUITE_P(
    Fixture, Runs,
    testing::Values(
        RunCase{"ExitStatusAndBothStreams", {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, ample, 3, 0, false,
                "out\n", "err\n"},
        RunCase{"InputIsEmpty", {"/bin/cat"}, ample, 0, 0, false, "", ""},
        RunCase{"KilledBySignal", {"/bin/sh", "-c", "kill -TERM $$"}, ample, -1, SIGTERM, false, "", ""},
        RunCase{"NotStartedIs127", {"/nonexistent/program"}, ample, 127, 0, false, "", ""},
        RunCase{"HungIsKilledAtItsLimit", {"/bin/sh", "-c", "exec sleep 100000"}, std::chrono::milliseconds(1),
                -1, SIGKILL, true, "", ""}),
    [](const testing::TestParamInfo<RunCase> &i) { return std::string(i.param.name); });

TEST(Fixture, KillNowEndsAStartedProgramAtOnce)
{
    TempDir dir;
    Started s = start(dir.path(), {"/bin/sh", "-c", "exec sleep 100000"});
    Outcome o = finish(s, ample, true);
    EXPECT_EQ(o.signal, SIGKILL);
    EXPECT_FALSE(o.timed_out);
}

TEST(Fixture, TreeReadsBackAsBuiltAndGoesWithItsDirectory)
{
    fs::path kept;
    {
        TempDir temp;
        kept = temp.path();
        Tree tree = {file("a.h", "x"), readonly("sub/b.lib", std::string(100000, 'b')), dir("empty"),
                     fifo("f.h"), file("sub/deep/c", "")};
        build(temp.path(), tree);
        tree.push_back(dir("sub"));
        tree.push_back(dir("sub/deep"));
        EXPECT_EQ(snapshot(temp.path()), sorted(tree));
        // A directory nobody may enter, holding a read-only file: still removed.
        ASSERT_EQ(chmod((temp.path() / "sub").c_str(), 0), 0);
    }
    EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
