#pragma once
#include <ostream>
#include <string>
#include <string_view>

/* Table cases that carry a `name` go by it: in the test's name, and in GoogleTest's failure
 * lines instead of a dump of the case's bytes. A file brings the printer in beside its case
 * structs with `using cvtest::operator<<;`, so that GoogleTest finds it. */
namespace cvtest {

template <class Case>
    requires requires(const Case& c) { std::string_view(c.name); }
std::ostream& operator<<(std::ostream& out, const Case& c)
{
    return out << c.name;
}

/* The name generator for INSTANTIATE_TEST_SUITE_P. */
struct CaseName {
    template <class Info>
    std::string operator()(const Info& info) const
    {
        return std::string(info.param.name);
    }
};

} // namespace cvtest
