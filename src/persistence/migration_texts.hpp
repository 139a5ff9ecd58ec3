#pragma once

#include <cstddef>

// The nine migration texts, embedded at build time from src/persistence/migrations/ in version
// order (see embed_migrations.cmake).
namespace persistence::embedded {

struct EmbeddedText {
  const unsigned char* data;
  std::size_t size;
};

extern const EmbeddedText migration_texts[];
extern const std::size_t migration_text_count;

}  // namespace persistence::embedded
