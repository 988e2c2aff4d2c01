#pragma once

// Whether a child server listens on its loopback port itself. A port that was
// free when a test chose it can be chosen by another test running beside it,
// whose server then answers on it: without this check the later server (which
// cannot bind and exits) would be taken as started, and its test would lose
// its store the moment the other test's server goes.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

namespace test_support {

// The inodes of the sockets listening on 127.0.0.1:`port`.
inline std::set<unsigned long> loopback_listeners(int port)
{
    std::set<unsigned long> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the header
    while (std::getline(table, line)) {
        unsigned address = 0;
        unsigned local_port = 0;
        unsigned state = 0;
        unsigned long inode = 0;
        // "sl: local_address rem_address st tx_queue:rx_queue tr:tm->when
        // retrnsmt uid timeout inode"
        if (std::sscanf(line.c_str(), " %*u: %8X:%4X %*8X:%*4X %2X %*8X:%*8X %*2X:%*8X %*8X %*u %*d %lu", &address,
                        &local_port, &state, &inode) != 4) {
            continue;
        }
        // 0x0100007F is 127.0.0.1 as the kernel prints it; 0A is LISTEN.
        if (address == 0x0100007Fu && static_cast<int>(local_port) == port && state == 0x0A) {
            inodes.insert(inode);
        }
    }
    return inodes;
}

// Whether process `pid` holds a socket that listens on 127.0.0.1:`port`.
inline bool listens_on(pid_t pid, int port)
{
    const auto inodes = loopback_listeners(port);
    if (inodes.empty()) {
        return false;
    }
    const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(directory.c_str());
    if (fds == nullptr) {
        return false;
    }
    bool found = false;
    while (const dirent* entry = ::readdir(fds)) {
        char target[64] = {};
        const std::string link = directory + "/" + entry->d_name;
        const auto n = ::readlink(link.c_str(), target, sizeof target - 1);
        unsigned long inode = 0;
        if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode) != 0) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

} // namespace test_support
