// tether-host: runs a program as its host would and drives it with a script.
//
//   tether-host [--env NAME=VALUE]... [--camera SIMCAM] [--script FILE] [--pipes DIR] [--] PROGRAM [ARGUMENT]...
//
// With --pipes the program is the Windows one: the host gives it DIR as the folder of its named pipes and talks to it
// over them (opened once the program has made them) instead of its standard input and output.
// The script (standard input when no file is given) is described in HostScript.h; its "camera"
// command starts SIMCAM, the simulated camera program, in the same environment. Every frame the
// program sends is printed as one line; the program's standard error follows at the end. The exit
// status is 0 when the whole script succeeded, 1 when a command failed, 2 for a usage error.
#include "HostScript.h"
#include "TetherHost.h"

#include <fstream>
#include <iostream>

namespace {

const char* const Usage =
    "usage: tether-host [--env NAME=VALUE]... [--camera SIMCAM] [--script FILE] [--pipes DIR] [--] PROGRAM "
    "[ARGUMENT]...\n"
    "  --env NAME=VALUE   set in the program's environment and the camera's (repeatable)\n"
    "  --camera SIMCAM    the simulated camera program the script's \"camera\" command starts\n"
    "  --script FILE      the script to run (default: standard input)\n"
    "  --pipes DIR        speak the Windows program's named pipes in DIR instead of its standard input and output\n"
    "  -h, --help         print this and exit\n";

int usageError(const std::string& why) {
    std::cerr << "tether-host: " << why << "\n" << Usage;
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    tether_host::TetherHost::Options options;
    std::string scriptPath;
    tether_host::CameraSetting camera;
    int at = 1;
    // Options end at the first argument that is none (the program), or after "--".
    for (; at < argc && argv[at][0] == '-'; ++at) {
        const std::string argument = argv[at];
        if (argument == "--") {
            ++at;
            break;
        }
        if (argument == "--help" || argument == "-h") {
            std::cout << Usage;
            return 0;
        }
        if (argument != "--env" && argument != "--camera" && argument != "--script" && argument != "--pipes") {
            return usageError("unknown option " + argument);
        }
        if (at + 1 >= argc) return usageError("missing value after " + argument);
        const std::string value = argv[++at];
        if (argument == "--env") {
            const auto equals = value.find('=');
            if (equals == std::string::npos) return usageError("--env takes NAME=VALUE");
            options.environment.emplace_back(value.substr(0, equals), value.substr(equals + 1));
            camera.environment.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        } else if (argument == "--camera") {
            camera.program = value;
        } else if (argument == "--script") {
            scriptPath = value;
        } else {
            options.pipes = value;
        }
    }
    if (at >= argc) return usageError("no program to start");
    options.program = argv[at];
    options.arguments.assign(argv + at + 1, argv + argc);

    std::ifstream file;
    if (!scriptPath.empty()) {
        file.open(scriptPath);
        if (!file) {
            std::cerr << "tether-host: cannot read " << scriptPath << "\n";
            return 2;
        }
    }
    try {
        tether_host::TetherHost host(options);
        std::string failure;
        const bool succeeded =
            tether_host::runHostScript(host, scriptPath.empty() ? std::cin : file, std::cout, failure, camera);
        host.closeInput();
        host.waitForExit(tether_host::TetherHost::Clock::now() + std::chrono::seconds(10));
        if (const auto fault = host.outputFault(); !fault.empty()) {
            std::cout << (options.pipes.empty() ? "! standard output is not frames only: " : "! the pipes failed: ")
                      << fault << "\n";
        }
        if (!options.pipes.empty() && !host.standardOutput().empty()) {
            std::cout << "! the program wrote to standard output\n";
        }
        std::cerr << host.standardError();
        if (!succeeded) {
            std::cerr << "tether-host: " << failure << "\n";
            return 1;
        }
        return host.outputFault().empty() ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "tether-host: " << error.what() << "\n";
        return 2;
    }
}
