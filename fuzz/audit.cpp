// The audit log over any bytes: the verifier and the chain head reader. Whenever the log
// verifies (and ends with a whole line), one more line written by the writer must verify too.
#include <string>

#include "fuzz/support.hpp"
#include "kavo_exec/audit.hpp"

using kavo_exec::audit::Audit;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavo_fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view log = kavo_fuzz::as_text(data, size);
    const std::string path = (kavo_fuzz::scratch() / "audit.log").string();
    kavo_fuzz::put_file(path, log);
    auto lines = Audit::verify(path);
    Audit a = Audit::open(path);
    if (!lines || !(log.empty() || log.ends_with('\n'))) return 0;
    if (auto r = a.record("executor", "df", "{\"p\":1}", "ok: 1", 1); !r) kavo_fuzz::fault("record failed");
    auto after = Audit::verify(path);
    if (!after) kavo_fuzz::fault("a line written after a sound log breaks the chain: " + after.error().chain());
    if (*after != *lines + 1) kavo_fuzz::fault("the line count did not grow by one");
    return 0;
}
