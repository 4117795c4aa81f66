#include "app/state.hpp"

namespace tollmark {

AppState AppState::with_config(Config next) const {
    AppState state = *this;
    state.config = std::move(next);
    return state;
}

}  // namespace tollmark
