#pragma once
// Helpers of the logging tests: a time-zone guard and an in-memory stream.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

// Sets the local time zone for one test and restores the previous one.
class TzGuard {
public:
    explicit TzGuard(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TzGuard() {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

// An in-memory FILE* for capturing what a writer prints.
class MemStream {
public:
    MemStream() : f_(open_memstream(&buf_, &len_)) {}
    ~MemStream() {
        std::fclose(f_);
        std::free(buf_);
    }
    std::FILE* file() { return f_; }
    std::string text() {
        std::fflush(f_);
        return std::string(buf_, len_);
    }

private:
    char* buf_ = nullptr;
    size_t len_ = 0;
    std::FILE* f_;
};
