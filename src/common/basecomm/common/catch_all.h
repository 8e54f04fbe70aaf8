// The one shape of the library's exception boundaries (exported functions,
// thread bodies, the periodic task): nothing thrown inside gets past them.
#ifndef ZEDO_COMMON_BASECOMM_COMMON_CATCH_ALL_H
#define ZEDO_COMMON_BASECOMM_COMMON_CATCH_ALL_H

#include <exception>

namespace Common {
namespace BaseComm {

// Returns what call returns; when it throws, report gets the exception's
// what() (or "unknown") and `failed` is returned instead.
template <typename Result, typename Call, typename Report>
Result CatchAll(Result failed, Call&& call, Report&& report)
{
    try {
        return call();
    } catch (const std::exception& e) {
        report(e.what());
    } catch (...) {
        report("unknown");
    }
    return failed;
}

}  // namespace BaseComm
}  // namespace Common

#endif
