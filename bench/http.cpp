/*
 * Google Benchmark timings of net::Client over the curl transport against a local HttpServer: one
 * GET whose reply body has one of three sizes, and how long a request that the server holds for 60
 * s takes to return once its context is cancelled from another thread.
 */
#include "net/http.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <string>

#include "core/context.h"
#include "support/http_server.h"

namespace {

using namespace std::chrono_literals;
using mirelock::testing::HttpServer;

// The server and client are built once per argument, outside the timed loop, so each iteration
// times only the request round trip over loopback.
void BM_LoopbackGet(benchmark::State& state) {
  HttpServer server;
  const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
  server.Reply("GET", "/v1/agent/whitelist", 200, body);
  mirelock::net::Client client(30s, mirelock::net::NewCurlTransport());
  const mirelock::core::Context ctx;
  for (auto _ : state) {
    auto resp =
        client.Get(ctx, server.url() + "/v1/agent/whitelist", {{"Authorization", "Bearer secret"}});
    if (!resp || resp->Body.size() != body.size()) state.SkipWithError("request failed");
  }
  // This reports throughput from iterations times body size, so the three sizes can be compared by
  // bytes per second.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The arguments are 100 bytes, 64 << 10 = 65536 bytes and 4 << 20 = 4194304 bytes.
BENCHMARK(BM_LoopbackGet)->Arg(100)->Arg(64 << 10)->Arg(4 << 20)->Unit(benchmark::kMicrosecond);

// Time from Cancel() on another thread to the blocked request's return.
void BM_CancelLatency(benchmark::State& state) {
  HttpServer server;
  server.Handle("GET", "/hang", HttpServer::Delayed(60s, {.Status = 200}));
  mirelock::net::Client client(0s, mirelock::net::NewCurlTransport());
  for (auto _ : state) {
    // Starting the request on its own thread and waiting until the server has counted it is
    // untimed, so the timed span is only Cancel to return.
    state.PauseTiming();
    mirelock::core::CancelSource cancel;
    const std::size_t before = server.request_count();
    auto pending = std::async(std::launch::async,
                              [&] { return client.Get(cancel.context(), server.url() + "/hang"); });
    server.WaitForRequests(before + 1, 5s);
    state.ResumeTiming();
    cancel.Cancel();
    auto resp = pending.get();
    // Any response here means the request finished instead of being cancelled.
    if (resp) state.SkipWithError("request was not cancelled");
  }
}
// UseRealTime is needed because the cancelled work runs on the async thread, whose time the main
// thread's CPU time would miss.
BENCHMARK(BM_CancelLatency)->Unit(benchmark::kMicrosecond)->Iterations(50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
