#pragma once

namespace kivaro::test {

// This process's open file descriptors, not counting the one used to count them.
int openFds();
// This process's resident memory in KiB, or -1 when /proc does not say.
long rssKb();

}  // namespace kivaro::test
