// "PhoneStats" resources: per-phone duration statistics read from the file
// named by the vesko.ProtoParams extension of the definition.
#ifndef SPEECH_VESKO3_RESOURCE_PHONE_STATS_RESOURCE_H_
#define SPEECH_VESKO3_RESOURCE_PHONE_STATS_RESOURCE_H_

#include "speech/vesko3/hotword/phone_stats.pb.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

class PhoneStatsResourceBuilder : public ResourceBuilderBase<PhoneStats, const PhoneStats> {
 public:
  PhoneStatsResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_RESOURCE_PHONE_STATS_RESOURCE_H_
