// A small jigtool-shaped program: it does what a tool does at start-up and reports what the
// library found. Run outside the framework, the native host stands in for it.
#include <cstdio>
#include <cstring>

#include "vevo_core_std_crt.h"
#include "vevo_native_host.h"

int main() {
    KzNativeHostInstall();  // the framework's procedures, before anything else
    uint32_t version = __VeVoStartup(nullptr);
    __KzInitializeSubAllocator(KzNativeHostAllocate, KzNativeHostRelease);

    // The tool's own log: its source, one typed message of its own and one free-form message.
    const char *log_path = "demo_tool.log";
    __KzCreateLogger("demo_tool", log_path, 0);
    int32_t source = __KzGetLoggerHandle("demo_tool");
    const char *fact_names[] = {"processors", "page_size", nullptr};
    KzLogMessageDesc facts = {"DEMO_FACTS", fact_names, 0, source};
    int32_t facts_id = __KzRegisterLogMessage(&facts);

    uint32_t words[4];
    __KzCpuidEx(0, 0, words);
    char vendor[13] = {};
    std::memcpy(vendor, &words[1], 4);
    std::memcpy(vendor + 4, &words[3], 4);
    std::memcpy(vendor + 8, &words[2], 4);

    std::printf("vevo_core_std_crt %u.%u (version word 0x%08X)\n", version >> 24,
                (version >> 16) & 0xFF, version);
    std::printf("processors: %u\n", __KzGetNProcs());
    std::printf("page size:  %u bytes\n", __KzGetNativePageSize());
    std::printf("cpu vendor: %s\n", vendor);
    std::printf("xsave area: %u bytes\n", __KzGetXsaveAreaMaxSize());
    __KzLogInternal(KZ_LOG_INFO, static_cast<uint32_t>(facts_id), 0, KZ_LOG_ARG_INTEGER,
                    static_cast<int32_t>(__KzGetNProcs()), KZ_LOG_ARG_INTEGER,
                    static_cast<int32_t>(__KzGetNativePageSize()));
    __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_INTERNAL, 0, "cpu vendor %s", vendor);
    __KzCloseLogger();
    std::printf("log:        %s\n", log_path);
    __VeVoShutdown();
    return 0;
}
