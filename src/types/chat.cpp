#include "types/chat.hpp"
