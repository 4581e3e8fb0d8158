#pragma once
// Form encoding (application/x-www-form-urlencoded) of the server-list
// requests: fields in ascending key order, "key=value" joined by "&", each key
// and value escaped with space as "+" and every byte outside letters, digits
// and "-", "_", ".", "~" as "%" followed by two upper-case hex digits.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::serverlist {

using FormFields = std::vector<std::pair<std::string, std::string>>;

std::string formEscape(std::string_view text);

// Fields with equal keys keep their given order.
std::string formEncode(FormFields fields);

}  // namespace ostrel::serverlist
