/*
 * Wraps each engine that TripleDesUsableEngines reports in a named variant, keeping its order;
 * just the first count array entries are used.
 */
#include "support/triple_des_variants.h"

#include "des/engine.h"

namespace quorvel::test {

std::vector<TripleDesVariant> TripleDesVariants() {
  TripleDesEngine engines[kTripleDesEngineMax];
  const std::size_t count = TripleDesUsableEngines(engines);
  std::vector<TripleDesVariant> variants;
  for (std::size_t i = 0; i < count; ++i) {
    variants.push_back({engines[i].name, engines[i]});
  }
  return variants;
}

}  // namespace quorvel::test
