#include "state.hpp"

namespace vpc {

ProcessState g;

}  // namespace vpc
