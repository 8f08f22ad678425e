// Running a piece of a test in a forked child with a network namespace of its own: lo up and
// routing the multicast range, so that multicast can be tested without ever reaching the
// machine's own network. The child's gtest failures come back to the parent over a pipe and are
// reported there, at the child's file and line.
#pragma once

#include <functional>

namespace varnel::test {

// Runs body in the child; reports the child's failures in the calling test. Skips the calling
// test where namespaces are refused, or where other threads are alive (forking then is unsafe).
// The child is killed when it has not ended within 20 s.
void run_in_own_network_namespace(const std::function<void()>& body);

}  // namespace varnel::test
