// The settings dialog and its tray icon: start-up from the set-up, the save
// rules, the close question, and hiding behind the tray.
#include "host_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSystemTrayIcon>
#include <QTimer>

#include "zovos.h"

namespace {

// The program ships no image files; its icon is drawn.
QIcon host_icon() {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0x1f, 0x6f, 0xb2));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(4, 4, 56, 56, 12, 12);
  painter.setPen(Qt::white);
  QFont font = painter.font();
  font.setBold(true);
  font.setPixelSize(40);
  painter.setFont(font);
  painter.drawText(pixmap.rect(), Qt::AlignCenter, "Z");
  return QIcon(pixmap);
}

// The dialog's design, in dialog units.
constexpr int k_design_width = 219;
constexpr int k_design_height = 122;

}  // namespace

CLS_DlgZovhost::CLS_DlgZovhost(host_service &service, bool with_tray) : service_(service) {
  setWindowTitle(host_text(IDS_APPLICATION_NAME));
  setWindowIcon(host_icon());
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);

  auto *id_label = new QLabel(host_text(IDS_STC_LOCAL_ID), this);
  auto *port_label = new QLabel(host_text(IDS_STC_LOACAL_PORT), this);
  id_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  port_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  id_edit_ = new QLineEdit(this);
  id_edit_->setMaxLength(30);
  port_edit_ = new QLineEdit(this);
  port_edit_->setMaxLength(5);
  port_edit_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), port_edit_));
  id_edit_->setContextMenuPolicy(Qt::NoContextMenu);
  port_edit_->setContextMenuPolicy(Qt::NoContextMenu);
  restart_box_ = new QCheckBox(host_text(IDS_CHK_RESTART), this);
  save_button_ = new QPushButton(host_text(IDS_BTN_SET), this);
  save_button_->setAutoDefault(false);
  save_button_->setDefault(false);
  // The system menu's About entry of desktops that have one; Qt cannot add
  // to the window manager's menu, so it is a button of the dialog.
  about_button_ = new QPushButton(host_text(IDS_ABOUTBOX), this);
  about_button_->setAutoDefault(false);
  about_button_->setFlat(true);
  // Why the service did not start; nothing while it runs.
  status_ = new QLabel(this);
  status_->setObjectName("status");
  status_->setWordWrap(true);
  status_->setStyleSheet("color: #b00000");
  // A long folder name wraps or is cut, never widens the dialog.
  status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  status_->hide();

  auto *grid = new QGridLayout(this);
  grid->addWidget(id_label, 0, 0);
  grid->addWidget(id_edit_, 0, 1, 1, 2);
  grid->addWidget(port_label, 1, 0);
  grid->addWidget(port_edit_, 1, 1, 1, 2);
  grid->setRowMinimumHeight(2, 40);
  grid->addWidget(status_, 2, 0, 1, 3);
  grid->addWidget(restart_box_, 3, 1);
  grid->addWidget(save_button_, 3, 2);
  grid->addWidget(about_button_, 4, 0, 1, 3, Qt::AlignLeft);
  // Like the design, the dialog is neither resized nor maximised.
  setFixedSize(designed_size().expandedTo(grid->minimumSize()));

  QObject::connect(save_button_, &QPushButton::clicked, this, [this] { save(); });
  QObject::connect(about_button_, &QPushButton::clicked, this, [this] { about(); });

  // Made without a tray too: one may come later.
  tray_ = new QSystemTrayIcon(windowIcon(), this);
  tray_->setToolTip(host_text(IDS_APPLICATION_NAME));
  auto *menu = new QMenu(this);
  QObject::connect(menu->addAction(host_text(IDS_MSG_TRAY_SETTING)), &QAction::triggered, this,
                   [this] { show_settings(); });
  QObject::connect(menu->addAction(host_text(IDS_ABOUTBOX)), &QAction::triggered, this, [this] { about(); });
  menu->addSeparator();
  QObject::connect(menu->addAction(host_text(IDS_MSG_TRAY_RESTART_APP)), &QAction::triggered, this,
                   [this] { service_.restart(); });
  // Queued, as a posted close: the question must not run inside the menu.
  QObject::connect(menu->addAction(host_text(IDS_MSG_TRAY_QUIT)), &QAction::triggered, this, [this] {
    service_.main_queue().post([dialog = QPointer<CLS_DlgZovhost>(this)] {
      if (dialog) dialog->ask_quit();
    });
  });
  tray_->setContextMenu(menu);
  QObject::connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) show_settings();
  });
  service_.before_restart = [this] { tray_->hide(); };
  in_tray_ = with_tray;
}

CLS_DlgZovhost::~CLS_DlgZovhost() {
  tray_->hide();
  service_.before_restart = nullptr;
}

QSize CLS_DlgZovhost::designed_size() const {
  // A dialog unit is a quarter of the font's average character width and an
  // eighth of its height, the average taken over the Latin letters.
  QFontMetrics fm(font());
  int average = (fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 + 1) / 2;
  return QSize(k_design_width * average / 4, k_design_height * fm.height() / 8);
}

int CLS_DlgZovhost::setup() {
  if (in_tray_) tray_->show();
  platform_info info{};
  if (service_.start(&info)) {
    show_info(info);
    // It serves, but not on the files the restart was for.
    if (service_.reverted()) {
      status_->setText(service_.failure() + "\n" + service_.reason());
      status_->show();
    }
    return 1;
  }
  // The fields stay empty; the dialog and the icon's tip say why.
  bool known = !service_.reason().isEmpty();
  QString why = known ? service_.reason() : service_.failure();
  status_->setText(known ? service_.failure() + "\n" + why : why);
  status_->show();
  tray_->setToolTip(host_text(IDS_APPLICATION_NAME) + "\n" + host_text(IDS_MSG_SERVICE_STOPPED).arg(why));
  return 0;
}

void CLS_DlgZovhost::set_tray_available(bool available) {
  if (available == in_tray_ || closing_) return;
  in_tray_ = available;
  if (available) {
    tray_->show();
    bool edited = id_edit_->isModified() || port_edit_->isModified();
    if (!edited || isMinimized()) hide();
    return;
  }
  tray_->hide();
  // Hidden behind an icon that is gone, the dialog could not be reached.
  if (!isVisible()) showMinimized();
}

void CLS_DlgZovhost::watch_tray(int period_ms) {
  if (!tray_watch_) {
    tray_watch_ = new QTimer(this);
    QObject::connect(tray_watch_, &QTimer::timeout, this,
                     [this] { set_tray_available(QSystemTrayIcon::isSystemTrayAvailable()); });
  }
  tray_watch_->start(period_ms);
}

void CLS_DlgZovhost::show_info(const platform_info &info) {
  char utf8[PLATFORM_INFO_ID_LEN * 2 + 1] = {};
  int len = static_cast<int>(strnlen(info.id, PLATFORM_INFO_ID_LEN));
  if (len > 0 && os_code_convert("GB18030", "utf-8", utf8, sizeof utf8, info.id, len) < 1) OS_LOG_I("!os_code_convert");
  id_edit_->setText(QString::fromUtf8(utf8));
  port_edit_->setText(QString::number(info.port));
  restart_box_->setChecked(info.reboot != 0);
}

void CLS_DlgZovhost::save() {
  host_prompt &prompt = service_.prompt();
  std::string id = id_edit_->text().toStdString();
  switch (host_id_check(id)) {
    case HOST_ID_OK:
      break;
    case HOST_ID_EMPTY:
      prompt.notice(host_text(IDS_MSG_ID_EMPTY));
      return;
    case HOST_ID_TOO_LONG:
      prompt.notice(host_text(IDS_MSG_ID_TOO_LONG));
      return;
    case HOST_ID_ILLEGAL:
      prompt.notice(host_text(IDS_MSG_ID_ILLEGAL));
      return;
  }
  uint16_t port = 0;
  if (!host_port_parse(port_edit_->text().toStdString(), &port)) {
    prompt.notice(host_text(IDS_MSG_PORT_INPUT));
    return;
  }
  int32_t reboot = restart_box_->isChecked() ? 1 : 0;
  if (reboot && !prompt.ask(host_text(IDS_MSG_CONFIRM_RESTARTAPP))) reboot = 0;

  platform_info info{};
  // host_id_check has checked that the id fits the record.
  os_code_convert("utf-8", "GB18030", info.id, sizeof info.id, id.data(), static_cast<int>(id.size()));
  info.port = port;
  info.reboot = reboot;
  // The copy that a restart starts tells of it: this one ends right after.
  service_.announce_next_restart(reboot != 0);
  if (!service_.api().save_platform_info(&info)) {
    service_.announce_next_restart(false);
    prompt.notice(host_text(IDS_MSG_SAVE_FAILED));
    return;
  }
  // The box shows what was saved, also after a restart answered no.
  restart_box_->setChecked(reboot != 0);
  if (!reboot) prompt.notice(host_text(IDS_MSG_SAVE_SUCCESS));
}

bool CLS_DlgZovhost::ask_quit() {
  if (closing_) return true;
  if (!service_.prompt().ask(host_text(IDS_MSG_QUIT))) return false;
  closing_ = true;
  tray_->hide();
  int code = service_.stop();
  hide();
  QCoreApplication::exit(code);
  return true;
}

void CLS_DlgZovhost::show_settings() {
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

QDialog *CLS_DlgZovhost::about() {
  if (about_ == nullptr) {
    about_ = new QDialog(this);
    about_->setObjectName("about");
    about_->setWindowTitle(host_text(IDS_ABOUT_APPLICATION_NAME));
    about_->setWindowIcon(windowIcon());
    auto *icon = new QLabel(about_);
    icon->setPixmap(windowIcon().pixmap(48, 48));
    auto *version = new QLabel(host_text(IDS_STC_VERSION_NAME), about_);
    version->setObjectName("version");
    auto *ok = new QPushButton(host_text(IDS_ABOUT_IDOK), about_);
    auto *grid = new QGridLayout(about_);
    grid->addWidget(icon, 0, 0, 2, 1);
    grid->addWidget(version, 0, 1);
    grid->addWidget(ok, 1, 2);
    QObject::connect(ok, &QPushButton::clicked, about_, &QDialog::accept);
  }
  about_->show();
  about_->raise();
  about_->activateWindow();
  return about_;
}

void CLS_DlgZovhost::keyPressEvent(QKeyEvent *event) {
  // Enter and Escape would end the dialog, and with it the program.
  switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      event->accept();
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

void CLS_DlgZovhost::reject() {}

void CLS_DlgZovhost::closeEvent(QCloseEvent *event) {
  if (ask_quit())
    event->accept();
  else
    event->ignore();
}

void CLS_DlgZovhost::changeEvent(QEvent *event) {
  QDialog::changeEvent(event);
  // Maximising only shows the dialog at its size; some platforms would
  // stretch it over the screen.
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMaximized)) {
    setWindowState(windowState() & ~Qt::WindowMaximized);
    return;
  }
  if (event->type() == QEvent::WindowStateChange && in_tray_ && isMinimized())
    QTimer::singleShot(0, this, [this] { hide(); });
}
