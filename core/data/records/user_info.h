#pragma once
// A cached users row, and the whole row as documents read it from the database.
#include <string>
#include <vector>

struct user_info {
  int id = 0;
  std::vector<int> group_ids;  // users_groups_link rows, in row order
  std::string login;           // lower-cased when loaded
  std::string password;        // as stored
  int basic_account = 0;
  int is_blocked = 0;  // block bits, see decode_block_state
  int discount_period_id = 0;
  std::string full_name;
  std::string email;
  std::vector<int> link_ids;  // the user's service links, appended by their loader
  int advance_payment = 0;
  bool is_card = false;  // the login starts with the card prefix

  // Member-wise copy.
  void assign(const user_info& other) { *this = other; }
};

struct user_full_info {
  int id = 0;
  std::string login;
  std::string password;
  int basic_account = 0;
  int is_blocked = 0;
  int create_date = 0;
  int last_change_date = 0;
  int who_create = 0;
  int who_change = 0;
  bool is_juridical = false;
  std::string full_name;
  std::string juridical_address;
  std::string actual_address;
  std::string work_telephone;
  std::string home_telephone;
  std::string mobile_telephone;
  std::string web_page;
  std::string icq_number;
  std::string tax_number;
  std::string kpp_number;
  int bank_id = 0;
  std::string bank_account;
  std::string comments;
  int discount_period_id = 0;
  std::string email;
  int house_id = 0;
  std::string flat_number;
  std::string entrance;
  std::string floor;
  std::string passport;
  std::string personal_manager;
  int connect_date = 0;
  bool is_send_invoice = false;
  int advance_payment = 0;
  std::vector<int> group_ids;
};
