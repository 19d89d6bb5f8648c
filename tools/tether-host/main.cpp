// tether-host: runs a program as its host would and drives it with a script.
//
//   tether-host [--env NAME=VALUE]... [--camera SIMCAM] [--script FILE] [--pipes DIR] PROGRAM [ARGUMENT]...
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

int main(int argc, char** argv) {
    tether_host::TetherHost::Options options;
    std::string scriptPath;
    tether_host::CameraSetting camera;
    int at = 1;
    for (; at < argc; ++at) {
        const std::string argument = argv[at];
        if (argument == "--env" && at + 1 < argc) {
            const std::string setting = argv[++at];
            const auto equals = setting.find('=');
            if (equals == std::string::npos) {
                std::cerr << "tether-host: --env takes NAME=VALUE\n";
                return 2;
            }
            options.environment.emplace_back(setting.substr(0, equals), setting.substr(equals + 1));
            camera.environment.emplace_back(setting.substr(0, equals), setting.substr(equals + 1));
        } else if (argument == "--camera" && at + 1 < argc) {
            camera.program = argv[++at];
        } else if (argument == "--script" && at + 1 < argc) {
            scriptPath = argv[++at];
        } else if (argument == "--pipes" && at + 1 < argc) {
            options.pipes = argv[++at];
        } else {
            break;
        }
    }
    if (at >= argc) {
        std::cerr << "usage: tether-host [--env NAME=VALUE]... [--camera SIMCAM] [--script FILE] [--pipes DIR] "
                     "PROGRAM [ARGUMENT]...\n";
        return 2;
    }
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
