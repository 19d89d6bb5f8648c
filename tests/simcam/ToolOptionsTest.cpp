// The tools' command lines as a person meets them: a request for the usage is answered on standard output with
// status 0, and a line the tool cannot follow names what is wrong, on standard error with status 2.
#include <gtest/gtest.h>

#include <string>

#include "support/Shell.h"
#include "support/TempDir.h"

namespace {

using kavro_test::runCommand;
using kavro_test::shellQuoted;

TEST(ToolOptionsTest, HelpIsAnsweredAndAWrongOptionIsNamed) {
    kavro_test::TempDir bus;
    const std::string simcam = shellQuoted(SIMCAM_PROGRAM);
    const std::string host = shellQuoted(TETHER_HOST_PROGRAM);
    const std::string inBus = " --bus " + shellQuoted(bus.path().string());
    const struct {
        std::string command;
        int status;
        std::string out; // in standard output
        std::string err; // in standard error
    } cases[] = {
        {simcam + " --help", 0, "usage: simcam", ""},
        {simcam + " -h", 0, "usage: simcam", ""},
        {simcam + inBus + " --object A.JPG:5 --help", 0, "usage: simcam", ""},
        {simcam + inBus + " --frobnicate 1", 2, "", "simcam: unknown option --frobnicate\n"},
        {simcam + inBus + " --frobnicate", 2, "", "simcam: unknown option --frobnicate\n"},
        {simcam + " --bus", 2, "", "simcam: missing value after --bus\n"},
        {host + " --help", 0, "usage: tether-host", ""},
        {host + " -h", 0, "usage: tether-host", ""},
        {host + " --frobnicate /bin/true", 2, "", "tether-host: unknown option --frobnicate\n"},
        {host + " --env", 2, "", "tether-host: missing value after --env\n"},
        {host + " --env X /bin/true", 2, "", "tether-host: --env takes NAME=VALUE\n"},
        {host, 2, "", "tether-host: no program to start\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Each stream on its own: the command in a group, so that the runner's joining of the two comes after.
        const auto out = runCommand("{ env -u KAVRO_SIM_USB_BUS " + c.command + " </dev/null 2>/dev/null; }");
        const auto err = runCommand("{ env -u KAVRO_SIM_USB_BUS " + c.command + " </dev/null 2>&1 >/dev/null; }");
        EXPECT_EQ(out.status, c.status);
        if (c.out.empty()) {
            EXPECT_EQ(out.text, "");
        } else {
            EXPECT_TRUE(out.text.starts_with(c.out)) << out.text;
        }
        if (c.err.empty()) {
            EXPECT_EQ(err.text, "");
        } else {
            EXPECT_TRUE(err.text.starts_with(c.err)) << err.text;
            EXPECT_NE(err.text.find("usage:"), std::string::npos) << err.text;
        }
    }
    EXPECT_TRUE(bus.empty()) << "a request for the usage serves nothing";
}

} // namespace
