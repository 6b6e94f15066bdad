/*
 * Builds "PhoneStats" with ProtoResourceFromFile as an independent factory, so building one never
 * waits for the resource manager.
 */
#include "speech/vesko3/resource/phone_stats_resource.h"

#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/proto_resource.h"

namespace vesko {

PhoneStatsResourceBuilder::PhoneStatsResourceBuilder()
    : ResourceBuilderBase("PhoneStats",
                          IndependentFactory<PhoneStats>(&ProtoResourceFromFile<PhoneStats>)) {}

}  // namespace vesko
