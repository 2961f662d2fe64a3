// Cost of the pieces every request goes through: UTF-16 <-> UTF-8, the
// console's request read into its record, and a status reply built and
// serialised.
#include <benchmark/benchmark.h>

#include "agent/base/request_parse.h"
#include "common/reply_envelope.h"
#include "platform/text.h"

namespace {

void BM_Utf16RoundTrip(benchmark::State& state) {
  const std::u16string text(static_cast<std::size_t>(state.range(0)), u'\u00e9');
  for (auto _ : state) benchmark::DoNotOptimize(platform::Utf8ToUtf16(platform::Utf16ToUtf8(text)));
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_Utf16RoundTrip)->Arg(64)->Arg(100'000);

// A GetSystemstatus request as the console sends it.
void BM_ParseStatusRequest(benchmark::State& state) {
  const std::u16string text =
      u"<?xml version='1.0'?><zlvp version=\"1.0\"><request><MessageId>6f1c2a9e-0b7d-4c1e-9a53-2d1f0e8b7c44"
      u"</MessageId><operation>GetSystemstatus</operation></request></zlvp>";
  for (auto _ : state) {
    zlv::ConsoleRequest request;
    benchmark::DoNotOptimize(zlv::xmlparse(text, request, zlv::kParseRequest));
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_ParseStatusRequest);

void BM_SuccessReply(benchmark::State& state) {
  zlv::ConsoleRequest request;
  request.MessageId = u"6f1c2a9e-0b7d-4c1e-9a53-2d1f0e8b7c44";
  request.AgentID = u"0123456789abcdef0123456789abcdef01234567";
  for (auto _ : state) {
    std::u16string text;
    zlv::CreateSuccessXml(text, 1, request);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SuccessReply);

}  // namespace
