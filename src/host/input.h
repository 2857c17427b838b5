// Scripted keyboard and mouse input (--input FILE).
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

class Machine;

struct InputEvent {
    int64_t time_ns;
    enum Kind { Key, MouseLeft, MouseRight, Close } kind;
    uint16_t key;
};

class InputScript {
public:
    // Parses the script; on error returns false with a message naming the line.
    bool load(const std::string& text, std::string& error);
    // INT64_MAX when no event is left
    int64_t next_time() const { return pos_ < events_.size() ? events_[pos_].time_ns : INT64_MAX; }
    void deliver_until(int64_t t, Machine& m);
    bool empty() const { return pos_ >= events_.size(); }
private:
    std::vector<InputEvent> events_;
    size_t pos_ = 0;
};

}  // namespace host
