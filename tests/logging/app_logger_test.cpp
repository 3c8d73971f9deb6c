// An application's own spdlog logger named "console", made before and
// after the library is loaded, keeps its place in spdlog's registry and
// its level; the library's records never reach it.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "lirex/lirex.h"

namespace {

// Keeps every record the application's logger receives.
class KeptRecords final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
};

// The application's "console" logger at warn, registered in spdlog's
// process-wide registry.
struct AppLogger {
    std::shared_ptr<KeptRecords> records = std::make_shared<KeptRecords>();
    std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("console", records);
    AppLogger()
    {
        logger->set_level(spdlog::level::warn);
        spdlog::register_logger(logger);
    }
    ~AppLogger() { spdlog::drop("console"); }
};

// The library loaded with dlopen, and the calls the test makes.
class LoadedLibrary {
public:
    LoadedLibrary() : handle_(dlopen(LIREX_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL))
    {
        if (handle_ == nullptr) {
            ADD_FAILURE() << dlerror();
            return;
        }
        set_toflib_level_ = reinterpret_cast<int32_t (*)(int32_t)>(dlsym(handle_, "toflib_set_logging_level"));
        set_level_ = reinterpret_cast<LIREX_RC (*)(int32_t)>(dlsym(handle_, "Lirex_SetLogLevel"));
        set_handler_ =
            reinterpret_cast<LIREX_RC (*)(Lirex_LogHandler, void*)>(dlsym(handle_, "Lirex_SetLogHandler"));
        enumerate_ = reinterpret_cast<LIREX_RC (*)(void*, Lirex_ModuleInfo*, uint32_t, uint32_t*)>(
            dlsym(handle_, "Lirex_EnumerateModules"));
        EXPECT_NE(set_toflib_level_, nullptr);
        EXPECT_NE(set_level_, nullptr);
        EXPECT_NE(set_handler_, nullptr);
        EXPECT_NE(enumerate_, nullptr);
    }
    ~LoadedLibrary()
    {
        if (set_handler_ != nullptr) {
            set_handler_(nullptr, nullptr);
        }
        // The library stays loaded: spdlog may still hold what it made.
    }
    bool ready() const { return set_toflib_level_ && set_level_ && set_handler_ && enumerate_; }

    // Turns the library's logging up all the way, has it trace one error
    // (a call before the library is opened) and returns the lines its log
    // handler received.
    std::vector<std::string> log_an_error()
    {
        std::vector<std::string> received;
        EXPECT_EQ(set_toflib_level_(0), 0);
        EXPECT_EQ(set_level_(LIREX_LOG_PAYLOAD), LIREX_RC_SUCCESS);
        EXPECT_EQ(set_handler_(&LoadedLibrary::keep, &received), LIREX_RC_SUCCESS);
        uint32_t count = 0;
        EXPECT_EQ(enumerate_(nullptr, nullptr, 0, &count), LIREX_RC_NOT_INITIALIZED);
        EXPECT_EQ(set_handler_(nullptr, nullptr), LIREX_RC_SUCCESS);
        return received;
    }

private:
    static void keep(int32_t, const char* message, void* user)
    {
        static_cast<std::vector<std::string>*>(user)->emplace_back(message);
    }

    void* handle_;
    int32_t (*set_toflib_level_)(int32_t) = nullptr;
    LIREX_RC (*set_level_)(int32_t) = nullptr;
    LIREX_RC (*set_handler_)(Lirex_LogHandler, void*) = nullptr;
    LIREX_RC (*enumerate_)(void*, Lirex_ModuleInfo*, uint32_t, uint32_t*) = nullptr;
};

bool HoldsText(const std::vector<std::string>& lines, const std::string& text)
{
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// First in this program: the application's logger exists before the
// library is loaded.
TEST(AppLogger, MadeBeforeTheLibraryLoadsKeepsItsNameLevelAndRecords)
{
    const AppLogger app;
    LoadedLibrary library;
    ASSERT_TRUE(library.ready());
    const auto lines = library.log_an_error();
    EXPECT_TRUE(HoldsText(lines, "Lirex_EnumerateModules"));
    EXPECT_EQ(spdlog::get("console"), app.logger);
    EXPECT_EQ(app.logger->level(), spdlog::level::warn);
    EXPECT_TRUE(app.records->lines.empty());
    app.logger->warn("the application's own");
    EXPECT_EQ(app.records->lines, std::vector<std::string>{"the application's own"});
}

TEST(AppLogger, MadeAfterTheLibraryLoadedIsRegisteredAndKeepsItsLevel)
{
    LoadedLibrary library;
    ASSERT_TRUE(library.ready());
    ASSERT_EQ(spdlog::get("console"), nullptr);
    std::unique_ptr<AppLogger> app;
    ASSERT_NO_THROW(app = std::make_unique<AppLogger>());
    const auto lines = library.log_an_error();
    EXPECT_TRUE(HoldsText(lines, "Lirex_EnumerateModules"));
    EXPECT_EQ(spdlog::get("console"), app->logger);
    EXPECT_EQ(app->logger->level(), spdlog::level::warn);
    EXPECT_TRUE(app->records->lines.empty());
}

}  // namespace
