#pragma once
// A technical parameter of a service link.

struct tech_param_info {
  int id = 0;
};
