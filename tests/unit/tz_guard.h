#pragma once
// Sets the process's local time zone for the life of a test and restores it.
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
