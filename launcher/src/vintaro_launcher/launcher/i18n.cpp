#include "vintaro_launcher/launcher/i18n.hpp"

#include <charconv>
#include <cmath>

namespace vintaro_launcher::i18n {

const std::vector<Entry>& STRINGS() {
  static const std::vector<Entry> table{
      {"ready", "Pronto para jogar.", "Ready to play.", "Listo para jugar."},
      {"checking", "Verificando atualizações...", "Checking for updates...", "Buscando actualizaciones..."},
      {"downloading", "Baixando atualização... {pct}%", "Downloading update... {pct}%",
       "Descargando actualización... {pct}%"},
      {"preparing", "Preparando download...", "Preparing download...", "Preparando descarga..."},
      {"starting", "Iniciando...", "Starting...", "Iniciando..."},
      {"play", "Jogar", "Play", "Jugar"},
      {"update", "Atualizar", "Update", "Actualizar"},
      {"install", "Instalar", "Install", "Instalar"},
      {"game_running", "Jogo em execução.", "Game is running.", "Juego en ejecución."},
      {"server_down", "Servidor fora do ar. Não é possível jogar agora - tentando reconectar...",
       "Server is offline. You cannot play right now - reconnecting...",
       "Servidor fuera de servicio. No puedes jugar ahora - reintentando conexión..."},
      {"update_available", "Atualização disponível.", "Update available.", "Actualización disponible."},
      {"update_available_close", "Atualização disponível. Feche o jogo para atualizar.",
       "Update available. Close the game to update.", "Actualización disponible. Cierra el juego para actualizar."},
      {"ready_install", "Pronto para instalar.", "Ready to install.", "Listo para instalar."},
      {"download_failed", "Falha ao baixar a atualização.", "Failed to download the update.",
       "Error al descargar la actualización."},
      {"check_failed", "Não foi possível verificar as atualizações.", "Could not check for updates.",
       "No se pudieron verificar las actualizaciones."},
      {"retry", "Tentar novamente", "Try again", "Intentar de nuevo"},
      {"launcher_update_needed", "Atualização do launcher necessária.", "Launcher update required.",
       "Actualización del launcher necesaria."},
      {"launcher_update_available", "Atualização do launcher disponível.", "Launcher update available.",
       "Actualización del launcher disponible."},
      {"download_launcher", "Baixar atualização do launcher", "Download launcher update",
       "Descargar actualización del launcher"},
      {"downloading_launcher", "Baixando atualização do launcher...", "Downloading launcher update...",
       "Descargando actualización del launcher..."},
      {"reopening", "Reabrindo o launcher...", "Reopening the launcher...", "Reabriendo el launcher..."},
      {"dev_self_update", "Launcher de desenvolvimento não se atualiza sozinho (rebuild).",
       "Dev launcher does not self-update (rebuild).", "Launcher de desarrollo no se actualiza solo (rebuild)."},
      {"site_download", "Baixar no site oficial", "Download from official site", "Descargar del sitio oficial"},
      {"site_required", "Atualização necessária. Baixe a nova versão no site oficial.",
       "Update required. Download the new version from the official site.",
       "Actualización necesaria. Descarga la nueva versión del sitio oficial."},
      {"launch_failed", "Não foi possível iniciar o jogo.", "Could not start the game.", "No se pudo iniciar el juego."},
      {"close_to_update", "Feche o jogo para atualizar.", "Close the game to update.", "Cierra el juego para actualizar."},
      {"close_to_uninstall", "Feche o jogo para desinstalar.", "Close the game to uninstall.",
       "Cierra el juego para desinstalar."},
      {"close_launcher_update", "Feche o jogo para atualizar o launcher.", "Close the game to update the launcher.",
       "Cierra el juego para actualizar el launcher."},
      {"uninstall_game", "Desinstalar o jogo", "Uninstall game", "Desinstalar juego"},
      {"uninstall_launcher", "Desinstalar o launcher", "Uninstall launcher", "Desinstalar launcher"},
      {"uninstall_game_confirm", "Remover o jogo instalado deste computador?",
       "Remove the installed game from this computer?", "¿Eliminar el juego instalado de esta computadora?"},
      {"uninstall_launcher_confirm",
       "Remover o launcher do Vintaro deste computador?\nSeus dados/configurações são mantidos.",
       "Remove the Vintaro launcher from this computer?\nYour data/settings are kept.",
       "¿Eliminar el launcher de Vintaro de esta computadora?\nTus datos/configuraciones se mantienen."},
      {"uninstalling", "Desinstalando o launcher...", "Uninstalling the launcher...", "Desinstalando el launcher..."},
      {"uninstall_failed", "Não foi possível desinstalar o launcher.", "Could not uninstall the launcher.",
       "No se pudo desinstalar el launcher."},
      {"dev_clients",
       "DEV: {n} client(s) aberto(s). Entre com uma CONTA DIFERENTE em cada um; clique em Jogar p/ abrir mais.",
       "DEV: {n} client(s) open. Log in with a DIFFERENT ACCOUNT in each; click Play to open more.",
       "DEV: {n} cliente(s) abierto(s). Ingresa con una CUENTA DIFERENTE en cada uno; haz clic en Jugar para abrir "
       "más."},
      {"lang_pt", "Português", "Portuguese", "Portugués"},
      {"lang_en", "English", "English", "Inglés"},
      {"lang_es", "Espanhol", "Spanish", "Español"},
      // Keys added after the original catalogue.
      {"no_space", "Espaço em disco insuficiente: são necessários {needed}, há {free} livres.",
       "Not enough disk space: {needed} needed, {free} free.",
       "Espacio en disco insuficiente: se necesitan {needed}, hay {free} libres."},
      {"finishing", "Concluindo a atualização...", "Finishing the update...", "Finalizando la actualización..."},
      {"download_sizes", "{done} de {total}", "{done} of {total}", "{done} de {total}"},
      {"time_left", "cerca de {left}", "about {left} left", "quedan unos {left}"},
      {"pause", "Pausar", "Pause", "Pausar"},
      {"resume", "Continuar", "Resume", "Reanudar"},
      {"paused", "Download pausado.", "Download paused.", "Descarga en pausa."},
      {"verify_files", "Verificar arquivos", "Verify files", "Verificar archivos"},
      {"verifying", "Verificando arquivos...", "Verifying files...", "Verificando archivos..."},
      {"verified", "Arquivos verificados: {n} reparado(s). Pronto para jogar.",
       "Files verified: {n} repaired. Ready to play.", "Archivos verificados: {n} reparado(s). Listo para jugar."},
      // Lines of the headless modes.
      {"cli_finishing", "concluindo a atualização...", "finishing the update...", "finalizando la actualización..."},
      {"cli_downloading", "baixando {pct}%", "downloading {pct}%", "descargando {pct}%"},
  };
  return table;
}

namespace {

const Entry* find(const std::string& key) {
  for (const auto& e : STRINGS())
    if (key == e.key) return &e;
  return nullptr;
}

const char* text_for(const Entry& e, const std::string& lang) {
  if (lang == "pt-BR") return e.pt_br;
  if (lang == "en") return e.en;
  if (lang == "es") return e.es;
  return nullptr;
}

template <typename Values>
std::string render(const std::string& key, const std::string& lang, const Values& values) {
  std::string result;
  if (const Entry* e = find(key)) {
    const char* t = text_for(*e, lang);
    result = (t && *t) ? t : e->pt_br;
  } else {
    result = key;
  }
  if (std::empty(values)) return result;
  for (const Arg& a : values) {
    const std::string ph = "{" + a.name + "}";
    for (std::size_t pos = 0; (pos = result.find(ph, pos)) != std::string::npos; pos += a.text.size())
      result.replace(pos, ph.size(), a.text);
  }
  return result;
}

}  // namespace

std::string tr(const std::string& key, const std::string& lang, std::initializer_list<Arg> values) {
  return render(key, lang, values);
}

std::string tr(const std::string& key, const std::string& lang, const std::vector<Arg>& values) {
  return render(key, lang, values);
}

std::string lang_label(const std::string& lang) {
  if (lang == "pt-BR") return "PT";
  if (lang == "en") return "EN";
  if (lang == "es") return "ES";
  return lang;
}

std::string format_number(double value, int decimals, const std::string& lang) {
  if (!std::isfinite(value)) value = 0;
  const bool negative = value < 0;
  const double scale = std::pow(10.0, decimals);
  // Rounded half up in whole units of the last place, so that 0.05 with one
  // decimal reads 0.1 whatever its binary form.
  const auto units = static_cast<unsigned long long>(std::floor(std::fabs(value) * scale + 0.5 + 1e-9));
  const auto whole = units / static_cast<unsigned long long>(scale);
  std::string digits = std::to_string(whole);

  const bool en = lang == "en";
  const bool es = lang == "es";
  std::string grouped;
  const std::string sep = en ? "," : es ? "\xC2\xA0" : ".";
  if (!es || digits.size() > 4) {
    for (std::size_t i = 0; i < digits.size(); ++i) {
      if (i > 0 && (digits.size() - i) % 3 == 0) grouped += sep;
      grouped += digits[i];
    }
  } else {
    grouped = digits;
  }
  std::string out = negative && units > 0 ? "-" + grouped : grouped;
  if (decimals > 0) {
    std::string frac = std::to_string(units % static_cast<unsigned long long>(scale));
    frac.insert(0, static_cast<std::size_t>(decimals) - frac.size(), '0');
    out += (en ? "." : ",") + frac;
  }
  return out;
}

std::string format_size(std::uint64_t bytes, const std::string& lang, bool from_mb) {
  struct Unit {
    const char* name;
    double size;
  };
  static constexpr Unit UNITS[] = {{"B", 1}, {"kB", 1e3}, {"MB", 1e6}, {"GB", 1e9}};
  constexpr std::size_t LAST = std::size(UNITS) - 1;
  std::size_t u = from_mb ? 2 : 0;
  if (u == 0 && bytes < 1000) return format_number(static_cast<double>(bytes), 0, lang) + " B";
  if (u == 0) u = 1;
  for (;; ++u) {
    const double v = static_cast<double>(bytes) / UNITS[u].size;
    const int decimals = std::floor(v * 10 + 0.5) < 1000 ? 1 : 0;
    const double shown = decimals ? std::floor(v * 10 + 0.5) / 10 : std::floor(v + 0.5);
    // 999.96 kB reads 1.0 MB, not 1000 kB.
    if (shown >= 1000 && u < LAST) continue;
    return format_number(v, decimals, lang) + " " + UNITS[u].name;
  }
}

}  // namespace vintaro_launcher::i18n
