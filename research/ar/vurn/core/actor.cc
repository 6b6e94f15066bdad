/*
 * Keeps the name and log prefix fixed at construction and binds the actor to at most one director.
 */
#include "research/ar/vurn/core/actor.h"

#include "camtrack/base/logging.h"

namespace vurn {

Actor::Actor(const std::string& name) : name_(name), log_prefix_(name + ": ") {}

Actor::~Actor() = default;

void Actor::SetDirector(Director* director) {
  CHECK(director_ == nullptr || director_ == director) << "Cannot change directors";
  director_ = director;
}

}  // namespace vurn
