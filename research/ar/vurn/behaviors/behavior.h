// vurn::behaviors::Behavior: the native half of a Java behaviour that a
// camera processor attaches to its director and tracker.
#ifndef RESEARCH_AR_VURN_BEHAVIORS_BEHAVIOR_H_
#define RESEARCH_AR_VURN_BEHAVIORS_BEHAVIOR_H_

namespace vurn {

class Director;
class Tracker;

namespace behaviors {

class Behavior {
 public:
  Behavior() = default;
  virtual ~Behavior() = default;
  Behavior(const Behavior&) = delete;
  Behavior& operator=(const Behavior&) = delete;

  virtual void Attach(Director* director, Tracker* tracker) = 0;
  virtual void Detach() = 0;

  Director* director() const { return director_; }
  Tracker* tracker() const { return tracker_; }

 protected:
  // Both must be non-null (fatal otherwise).
  void SetDirectorAndTracker(Director* director, Tracker* tracker);

 private:
  Director* director_ = nullptr;
  Tracker* tracker_ = nullptr;
};

}  // namespace behaviors
}  // namespace vurn

#endif  // RESEARCH_AR_VURN_BEHAVIORS_BEHAVIOR_H_
