/*
 * Holds the launcher's texts in Brazilian Portuguese, English and Spanish and turns numbers and
 * byte counts into text for each of them. Both tr overloads hand the key, language and arguments
 * to render, which finds the key's row, takes the column text_for picks for "pt-BR", "en" or "es",
 * and fills each {name} placeholder from the arguments. Any other language tag, or an empty
 * column, falls back to the Portuguese text, and an unknown key shows as itself. format_size
 * chooses a decimal unit and leaves rounding, digit grouping and the decimal mark to
 * format_number.
 */
#include "vintaro_launcher/launcher/i18n.hpp"

#include <charconv>
#include <cmath>

namespace vintaro_launcher::i18n {

// Built on the first call as a function-local static; every call returns the same vector. Each row
// is a key and its pt-BR, en and es texts, with names in braces such as {pct} or {n} filled in by
// tr. Since find takes the first row with a key, a repeated key would hide its later rows.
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
      {"tk_missing_title", "O launcher do Vintaro não abriu", "The Vintaro launcher could not open",
       "El launcher de Vintaro no pudo abrirse"},
      {"tk_missing",
       "A janela do launcher precisa do Tk 8.6, que não pôde ser carregado. Instale o pacote libtk8.6 "
       "(Debian, Ubuntu) ou tk (Fedora, Arch) e abra o launcher de novo.",
       "The launcher window needs Tk 8.6, which could not be loaded. Install the package libtk8.6 (Debian, Ubuntu) or "
       "tk (Fedora, Arch) and open the launcher again.",
       "La ventana del launcher necesita Tk 8.6, que no se pudo cargar. Instala el paquete libtk8.6 (Debian, Ubuntu) "
       "o tk (Fedora, Arch) y abre el launcher de nuevo."},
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
      {"already_downloaded", "{size} já baixados.", "{size} already downloaded.", "{size} ya descargados."},
      // Lines of the headless modes.
      {"cli_finishing", "concluindo a atualização...", "finishing the update...", "finalizando la actualización..."},
      {"cli_held_back", "a versão {version} ainda não foi liberada para esta instalação: o jogo instalado fica como está",
       "version {version} is not released to this installation yet: the installed game stays as it is",
       "la versión {version} aún no se ha liberado para esta instalación: el juego instalado queda como está"},
      {"cli_downloading", "baixando {pct}%", "downloading {pct}%", "descargando {pct}%"},
      {"cli_waiting", "aguardando outra atualização desta instalação terminar",
       "waiting for another update of this install to finish",
       "esperando a que termine otra actualización de esta instalación"},
      {"cli_check_cut", "a resposta do servidor de releases foi interrompida", "the release server's reply broke off",
       "la respuesta del servidor de versiones se interrumpió"},
      {"cli_check_manifest", "não foi possível ler o manifest", "the manifest could not be read",
       "no se pudo leer el manifiesto"},
      {"cli_check_path", "o manifest foi recusado ao comparar com a instalação",
       "the manifest was refused when compared with the install",
       "el manifiesto fue rechazado al compararlo con la instalación"},
      {"cli_check_install", "não foi possível ler a instalação do jogo", "the game's install could not be read",
       "no se pudo leer la instalación del juego"},
      {"cli_config_file", "configuração: {file}", "configuration: {file}", "configuración: {file}"},
      {"cli_config_none", "configuração: nenhum arquivo, valores padrão", "configuration: no file, built-in defaults",
       "configuración: ningún archivo, valores predeterminados"},
      {"cli_config_packed_left",
       "o servidor da configuração empacotada ({url}) não é usado: {file} substitui a configuração empacotada "
       "inteira (os arquivos não se somam); veja \"Mudar só a pasta de instalação\" no guia do jogador",
       "the packed configuration's server ({url}) is not used: {file} replaces the packed configuration as a whole "
       "(files are not merged); see \"Changing only the install folder\" in the player guide",
       "el servidor de la configuración empaquetada ({url}) no se usa: {file} reemplaza la configuración "
       "empaquetada entera (los archivos no se combinan); ver \"Cambiar solo la carpeta de instalación\" en la "
       "guía del jugador"},
      // Why an update failed, by kind (the failure's own words follow).
      {"cli_reason_unreachable", "sem conexão com o servidor de releases", "no connection to the release server",
       "sin conexión con el servidor de versiones"},
      {"cli_reason_no_reply", "o servidor não respondeu", "the server did not answer", "el servidor no respondió"},
      {"cli_reason_http_status", "o servidor recusou um pedido", "the server refused a request",
       "el servidor rechazó una solicitud"},
      {"cli_reason_insecure_url", "endereço sem transporte seguro", "an address without secure transport",
       "dirección sin transporte seguro"},
      {"cli_reason_protocol", "a resposta não é HTTP", "the reply is not HTTP", "la respuesta no es HTTP"},
      {"cli_reason_body_cut", "a transferência foi interrompida", "the transfer was cut off",
       "la transferencia se interrumpió"},
      {"cli_reason_body_broken", "a transferência falhou no meio", "the transfer broke off midway",
       "la transferencia falló a mitad"},
      {"cli_reason_too_slow", "a transferência ficou lenta demais", "the transfer was too slow",
       "la transferencia fue demasiado lenta"},
      {"cli_reason_too_large", "a resposta é maior que o esperado", "the reply is larger than expected",
       "la respuesta es mayor de lo esperado"},
      {"cli_reason_size_mismatch", "um arquivo baixado tem outro tamanho", "a downloaded file has another size",
       "un archivo descargado tiene otro tamaño"},
      {"cli_reason_digest_mismatch", "um arquivo baixado não confere com o manifest",
       "a downloaded file does not match the manifest", "un archivo descargado no coincide con el manifiesto"},
      {"cli_reason_bad_signature", "assinatura do manifest inválida", "the manifest's signature is not valid",
       "la firma del manifiesto no es válida"},
      {"cli_reason_remote_without_key", "servidor remoto sem chave configurada",
       "a remote server without a configured key", "servidor remoto sin clave configurada"},
      {"cli_reason_downgrade", "o release é mais antigo que o jogo instalado",
       "the release is older than the installed game", "la versión publicada es más antigua que el juego instalado"},
      {"cli_reason_bad_manifest", "manifest inválido", "the manifest is not valid", "manifiesto no válido"},
      {"cli_reason_unsafe_path", "o manifest aponta para fora da instalação",
       "the manifest names a path outside the install", "el manifiesto apunta fuera de la instalación"},
      {"cli_reason_io", "falha ao ler ou gravar arquivos", "a file could not be read or written",
       "no se pudo leer o escribir un archivo"},
      {"cli_reason_error", "falha inesperada", "an unexpected failure", "fallo inesperado"},
      // The command line's help.
      {"cli_help_description", "Launcher do Vintaro", "Vintaro launcher", "Launcher de Vintaro"},
      {"cli_help_help", "show this help message and exit", "show this help message and exit",
       "muestra esta ayuda y sale"},
      {"cli_help_config", "caminho do launcher.toml", "path of launcher.toml", "ruta de launcher.toml"},
      {"cli_help_check", "headless: imprime estado de update e sai", "headless: prints the update state and exits",
       "sin ventana: imprime el estado de la actualización y sale"},
      {"cli_help_self_update", "headless: atualiza o launcher se houver versão nova e sai",
       "headless: updates the launcher when a newer one is published, and exits",
       "sin ventana: actualiza el launcher si hay una versión nueva y sale"},
      {"cli_help_update_game", "headless: instala ou atualiza o jogo e sai",
       "headless: installs or updates the game and exits", "sin ventana: instala o actualiza el juego y sale"},
      {"cli_help_verify", "headless: confere cada arquivo instalado, baixa o que diverge e sai",
       "headless: checks every installed file, downloads what differs and exits",
       "sin ventana: comprueba cada archivo instalado, descarga lo que difiere y sale"},
      {"cli_help_version", "show program's version number and exit", "show program's version number and exit",
       "muestra el número de versión y sale"},
      {"cli_help_baked",
       "imprime em JSON a config ASSADA no binário (base_url/canal/pubkey) e sai. Usado pelo gate de release p/ "
       "conferir o binário, não o ambiente.",
       "prints the configuration BAKED into the executable (base_url/channel/pubkey) as JSON and exits. Used by "
       "the release gate to check the executable, not the environment.",
       "imprime en JSON la configuración INCRUSTADA en el ejecutable (base_url/canal/pubkey) y sale. La usa el "
       "control de versiones para revisar el ejecutable, no el entorno."},
  };
  // Callers get a reference to the static table, which lives for the rest of the program.
  return table;
}

namespace {

// Linear scan in table order; nullptr when no row has the key.
const Entry* find(const std::string& key) {
  for (const auto& e : STRINGS())
    if (key == e.key) return &e;
  return nullptr;
}

// Matches whole tags only: "pt", "en-US" or an empty tag get nullptr, which render turns into the
// Portuguese text.
const char* text_for(const Entry& e, const std::string& lang) {
  if (lang == "pt-BR") return e.pt_br;
  if (lang == "en") return e.en;
  if (lang == "es") return e.es;
  return nullptr;
}

// Shared by both tr overloads; Values is an initializer_list or a vector of Arg.
template <typename Values>
std::string render(const std::string& key, const std::string& lang, const Values& values) {
  std::string result;
  if (const Entry* e = find(key)) {
    const char* t = text_for(*e, lang);
    // An empty column counts as missing, so a row without a translation still shows its Portuguese
    // text.
    result = (t && *t) ? t : e->pt_br;
  } else {
    // An unknown key is shown as the key itself, with any placeholders in it still filled in.
    result = key;
  }
  // std::empty serves both container kinds; with no arguments, placeholders stay in the text as
  // written.
  if (std::empty(values)) return result;
  // Arguments are applied in order, so one argument's value may carry a later one's placeholder:
  // with {a} given "{b}" and then {b} given "x", the text "{a}" ends as "x". A placeholder with no
  // argument stays literal.
  for (const Arg& a : values) {
    const std::string ph = "{" + a.name + "}";
    // After each replacement the search resumes past the inserted text, so a value containing its
    // own placeholder is not expanded again and the loop ends. Example: key "downloading" in "en"
    // with pct set to "42" gives "Downloading update... 42%".
    for (std::size_t pos = 0; (pos = result.find(ph, pos)) != std::string::npos; pos += a.text.size())
      result.replace(pos, ph.size(), a.text);
  }
  return result;
}

}  // namespace

// For arguments written in braces at the call.
std::string tr(const std::string& key, const std::string& lang, std::initializer_list<Arg> values) {
  return render(key, lang, values);
}

// For arguments assembled at run time.
std::string tr(const std::string& key, const std::string& lang, const std::vector<Arg>& values) {
  return render(key, lang, values);
}

// Short uppercase label for a supported tag; any other tag is returned unchanged.
std::string lang_label(const std::string& lang) {
  if (lang == "pt-BR") return "PT";
  if (lang == "en") return "EN";
  if (lang == "es") return "ES";
  return lang;
}

// Writes value with a fixed count of decimals, grouped thousands and the language's marks; NaN and
// infinities print as zero.
std::string format_number(double value, int decimals, const std::string& lang) {
  if (!std::isfinite(value)) value = 0;
  const bool negative = value < 0;
  // 10 to the power decimals, e.g. 100 for two, so units below counts hundredths.
  const double scale = std::pow(10.0, decimals);
  // Rounded half up in whole units of the last place, so that 0.05 with one
  // decimal reads 0.1 whatever its binary form.
  const auto units = static_cast<unsigned long long>(std::floor(std::fabs(value) * scale + 0.5 + 1e-9));
  // Example: 1234.56 with one decimal gives units 12346, whole 1234 and remainder 6, so "1,234.6"
  // in en, "1.234,6" in pt-BR and "1234,6" in es.
  const auto whole = units / static_cast<unsigned long long>(scale);
  std::string digits = std::to_string(whole);

  const bool en = lang == "en";
  const bool es = lang == "es";
  std::string grouped;
  // Thousands separator: a comma in en, a no-break space (U+00A0 as UTF-8) in es, and a dot for
  // pt-BR and any other tag.
  const std::string sep = en ? "," : es ? "\xC2\xA0" : ".";
  // Spanish groups only whole parts of five digits or more: 12345 becomes "12 345" with a no-break
  // space while 1234 stays whole; the other languages group from four digits, giving "1.234" or
  // "1,234".
  if (!es || digits.size() > 4) {
    for (std::size_t i = 0; i < digits.size(); ++i) {
      // A separator goes before each digit that has a multiple of three digits from it to the end:
      // "1234567" becomes "1,234,567" in en.
      if (i > 0 && (digits.size() - i) % 3 == 0) grouped += sep;
      grouped += digits[i];
    }
  } else {
    grouped = digits;
  }
  // The minus sign stays only when something nonzero is left after rounding, so -0.04 with one
  // decimal prints "0,0", not "-0,0".
  std::string out = negative && units > 0 ? "-" + grouped : grouped;
  if (decimals > 0) {
    std::string frac = std::to_string(units % static_cast<unsigned long long>(scale));
    // Puts back the leading zeros the remainder lost: units 12305 with two decimals gives whole
    // 123 and remainder 5, written "05", so "123,05".
    frac.insert(0, static_cast<std::size_t>(decimals) - frac.size(), '0');
    // The decimal mark is a dot only in en and a comma for every other tag.
    out += (en ? "." : ",") + frac;
  }
  return out;
}

// Writes a byte count in decimal units, 1000 bytes to the kB. from_mb starts at MB so small sizes
// still read in megabytes: 500000 bytes give "0,5 MB" in pt-BR.
std::string format_size(std::uint64_t bytes, const std::string& lang, bool from_mb) {
  struct Unit {
    const char* name;
    double size;
  };
  // Powers of 1000, not 1024; GB is the largest unit offered.
  static constexpr Unit UNITS[] = {{"B", 1}, {"kB", 1e3}, {"MB", 1e6}, {"GB", 1e9}};
  constexpr std::size_t LAST = std::size(UNITS) - 1;
  // u indexes UNITS: 0 for bytes, 2 for MB when from_mb is set.
  std::size_t u = from_mb ? 2 : 0;
  // Under 1000 bytes the count is written whole, e.g. 999 gives "999 B".
  if (u == 0 && bytes < 1000) return format_number(static_cast<double>(bytes), 0, lang) + " B";
  if (u == 0) u = 1;
  // Moves up one unit while the shown figure reaches 1000: 1536000 bytes first read 1536 kB, so
  // the loop goes on to 1.536 MB, printed "1.5 MB" in en.
  for (;; ++u) {
    const double v = static_cast<double>(bytes) / UNITS[u].size;
    // One decimal while the value rounded to tenths stays under 100.0, none from there up: 99960
    // bytes are 99.96 kB, which rounds to 1000 tenths and so prints "100 kB".
    const int decimals = std::floor(v * 10 + 0.5) < 1000 ? 1 : 0;
    const double shown = decimals ? std::floor(v * 10 + 0.5) / 10 : std::floor(v + 0.5);
    // 999.96 kB reads 1.0 MB, not 1000 kB.
    if (shown >= 1000 && u < LAST) continue;
    // format_number rounds v half up again with the same decimals. At GB the loop stops whatever
    // the size: 2000000000000 bytes read "2,000 GB" in en.
    return format_number(v, decimals, lang) + " " + UNITS[u].name;
  }
}

}  // namespace vintaro_launcher::i18n
