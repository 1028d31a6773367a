#pragma once
// The seller's details on an invoice (supplier_info row 1) and a bank's (banks).
#include <string>

struct supplier_info {
  int id = 0;
  std::string name;
  std::string ur_adress;
  std::string act_adress;
  std::string inn;
  std::string kpp;
  int bank_id = 0;
  std::string account;
  std::string fio_headman;
  std::string fio_bookeeper;
  std::string fio_headman_sh;
  std::string fio_bookeeper_sh;
  std::string name_sh;
};

// A missing bank is id 0 with empty texts.
struct bank_info {
  int id = 0;
  std::string bic;
  std::string name;
  std::string city;
  std::string kschet;
};
