#pragma once
// Helpers shared by the cluster backend's sources: its log lines and the node it may use.

#include <cstdint>
#include <string>

namespace ostrel {

class Cluster;

namespace cluster_backend_detail {

// One line on standard error; lines of concurrent threads never interleave.
void logLine(const std::string& line);
// g_Cluster when it is set and running; null otherwise.
Cluster* usableNode();
// A value no image of this process had before.
uint64_t newIdentity();

}  // namespace cluster_backend_detail
}  // namespace ostrel
