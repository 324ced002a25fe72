// The two ways velkor-ca makes clients trust the interception CA in one step:
//  - `velkor-ca env` writes a bundle of the system's roots plus the CA and
//    prints `export` lines that point every runtime with a trust store of
//    its own (OpenSSL, curl, Python requests, pip, git, cargo; Node.js gets
//    the CA alone, which it adds to its own roots) at it, and the proxy
//    variables at the daemon;
//  - `velkor-ca install` adds the CA to Debian's system store.
// Thread-safety: for a single-threaded command-line program.
#pragma once

#include <string>
#include <string_view>

namespace velkor::ca_tool {

// `s` as one word for a POSIX shell, in single quotes: nothing inside is
// expanded, and a quote of its own is closed, escaped and reopened.
std::string ShellQuote(std::string_view s);

// The subcommands; the exit status of the program.
int RunEnv();
int RunInstall();

}  // namespace velkor::ca_tool
