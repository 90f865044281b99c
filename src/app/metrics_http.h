// The metrics endpoint: GET /metrics in Prometheus' text format and GET /health, served over
// HTTP/1.1 on a thread of its own, so a scrape never waits on a serving thread nor makes one wait.
#pragma once

#include <string>

#include "base/error.h"

namespace tarnwick::app {

// Every metric, read now: the query path's counters summed over the threads, the caches, the
// upstreams and the process.
std::string RenderMetrics();

// Listens on addr ("127.0.0.1:9153", "[::1]:9153", ":9153" for every address; the host must be an
// IP address) and serves on a thread of its own from then on; also turns on the timing of
// upstream exchanges. Returns the port bound, or an error that names addr (a bad address, a port
// in use). Call it once, before the serving threads run.
base::Result<unsigned short> StartMetricsServer(const std::string& addr);

}  // namespace tarnwick::app
