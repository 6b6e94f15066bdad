/*
 * Creates a generator by the class name in its configuration, through the object registry, and
 * initialises it before the caller gets it.
 */
#include "speech/alternates/generators/utterance_alternates_generator.h"

#include "speech/vesko3/core/registry.h"

namespace speech {

Res UtteranceAlternatesGenerator::Init(const AlternatesGeneratorConfig& config) {
  config_ = config;
  return Res::OK();
}

Res InstantiateAlternatesGenerator(const std::string& name,
                                   UtteranceAlternatesGenerator** generator) {
  return vesko::ObjectRegistry::Instance::get()->Instantiate(name, generator);
}

Res CreateAlternatesGenerator(const AlternatesGeneratorConfig& config,
                              UtteranceAlternatesGenerator** generator) {
  Res status = InstantiateAlternatesGenerator(config.name(), generator);
  if (!status.ok()) return status;
  status = (*generator)->Init(config);
  if (!status.ok()) {
    // The caller receives null after a failed Init, so the object has to be freed here or nobody
    // could.
    delete *generator;
    *generator = nullptr;
  }
  return status;
}

}  // namespace speech
