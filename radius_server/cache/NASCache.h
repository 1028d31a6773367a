#pragma once
// The authentication sessions of one NAS, kept between the requests of a multi-round password
// scheme. Created by the first code 1 for its NAS id, destroyed by code 2; the cache creates
// and destroys it under nas_lock.
#include <string>

#include "foundation/NameHolder.h"

class NASCache : public NameHolder {
 public:
  NASCache(int nas_id, const std::string& nas_name);
  ~NASCache() override;

  int nas_id() const { return nas_id_; }

 private:
  const int nas_id_;
};
