// Checked lookups and inserts on associative containers.
#ifndef UTIL_BRIX_MAP_UTIL_H_
#define UTIL_BRIX_MAP_UTIL_H_

#include <utility>

#include "camtrack/base/logging.h"

namespace brix {

template <class Collection>
bool ContainsKey(const Collection& collection,
                 const typename Collection::key_type& key) {
  return collection.find(key) != collection.end();
}

// Inserts (key, data) unless the key is present; true when inserted.
template <class Collection>
bool InsertIfNotPresent(Collection* collection,
                        const typename Collection::key_type& key,
                        const typename Collection::mapped_type& data) {
  return collection->insert(typename Collection::value_type(key, data)).second;
}

// As InsertIfNotPresent; a present key is fatal.
template <class Collection>
void InsertOrDie(Collection* collection, const typename Collection::key_type& key,
                 const typename Collection::mapped_type& data) {
  CHECK(InsertIfNotPresent(collection, key, data)) << "duplicate key: " << key;
}

// The value under key; an absent key is fatal.
template <class Collection>
const typename Collection::mapped_type& FindOrDie(
    const Collection& collection, const typename Collection::key_type& key) {
  auto it = collection.find(key);
  CHECK(it != collection.end()) << "Map key not found: " << key;
  return it->second;
}

template <class Collection>
typename Collection::mapped_type& FindOrDie(
    Collection& collection, const typename Collection::key_type& key) {
  auto it = collection.find(key);
  CHECK(it != collection.end()) << "Map key not found: " << key;
  return it->second;
}

}  // namespace brix

#endif  // UTIL_BRIX_MAP_UTIL_H_
