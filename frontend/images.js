// Images attached to a question: picking, pasting and dropping, shrinking, the tray.

import { actionButton, element } from "./dom.js";
import { chatForm, chatInput, chatLog, imageButton, imageInput, imageTray } from "./elements.js";
import { appendMessage } from "./hooks.js";
import { state } from "./state.js";

const MAX_IMAGES_PER_MESSAGE = 4;

const IMAGE_MAX_SIDE = 1600;

const IMAGE_QUALITY = 0.85;

const IMAGE_TARGET_CHARS = 900000;

const IMAGE_SOURCE_MAX_BYTES = 30 * 1024 * 1024;

const IMAGE_ATTEMPTS = 4;

const PASTED_IMAGE_NAME = "Image collée";

const isImageFile = (file) => String((file && file.type) || "").startsWith("image/");

async function addImages(files, { pasted = false } = {}) {
  for (const file of [...files].filter(isImageFile)) {
    if (state.pendingImages.length >= MAX_IMAGES_PER_MESSAGE) {
      appendMessage("error", MAX_IMAGES_PER_MESSAGE + " images au plus par message : envoie les suivantes dans un autre message.");
      break;
    }
    const name = pasted || !file.name ? PASTED_IMAGE_NAME : file.name;
    if (file.size > IMAGE_SOURCE_MAX_BYTES) {
      appendMessage("error", "« " + name + " » est trop lourde (plus de 30 Mo).");
      continue;
    }
    const entry = { url: "", name, preparing: true };
    state.pendingImages.push(entry);
    renderImageTray();
    try {
      entry.url = await prepareImage(file, name);
      entry.preparing = false;
    } catch (error) {
      state.pendingImages = state.pendingImages.filter((other) => other !== entry);
      appendMessage("error", String(error));
    }
    renderImageTray();
  }
  if (!chatInput.disabled) chatInput.focus();
}

// A JPEG data URL on a white background, shrunk until it is small enough or the attempts run out.
async function prepareImage(file, name) {
  const address = URL.createObjectURL(file);
  try {
    const image = new Image();
    image.src = address;
    try {
      await image.decode();
    } catch (_error) {
      throw "« " + (name || "image") + " » : format d’image non lu. Enregistre-la en JPG ou PNG puis réessaie.";
    }
    const longer = Math.max(image.naturalWidth, image.naturalHeight, 1);
    let side = IMAGE_MAX_SIDE;
    let quality = IMAGE_QUALITY;
    let url = "";
    for (let attempt = 0; attempt < IMAGE_ATTEMPTS; attempt++) {
      const scale = Math.min(1, side / longer);
      const canvas = document.createElement("canvas");
      canvas.width = Math.max(1, Math.round(image.naturalWidth * scale));
      canvas.height = Math.max(1, Math.round(image.naturalHeight * scale));
      const context = canvas.getContext("2d");
      context.fillStyle = "#ffffff";
      context.fillRect(0, 0, canvas.width, canvas.height);
      context.drawImage(image, 0, 0, canvas.width, canvas.height);
      url = canvas.toDataURL("image/jpeg", quality);
      if (url.length <= IMAGE_TARGET_CHARS) break;
      side = Math.round(side * 0.8);
      quality = Math.max(0.6, quality - 0.1);
    }
    return url;
  } finally {
    URL.revokeObjectURL(address);
  }
}

export function clearPendingImages() {
  state.pendingImages = [];
  renderImageTray();
}

export function renderImageTray() {
  const thumbs = state.pendingImages.map((entry) => {
    const thumb = element("div", "image-thumb" + (entry.preparing ? " preparing" : ""));
    if (entry.preparing) {
      thumb.append("…");
    } else {
      const img = element("img");
      img.src = entry.url;
      img.alt = entry.name;
      img.title = entry.name;
      thumb.append(img);
    }
    const remove = actionButton("✕", "image-remove");
    remove.title = "Retirer cette image";
    remove.setAttribute("aria-label", "Retirer " + entry.name);
    remove.addEventListener("click", () => {
      state.pendingImages = state.pendingImages.filter((other) => other !== entry);
      renderImageTray();
    });
    thumb.append(remove);
    return thumb;
  });
  imageTray.replaceChildren(...thumbs);
  imageTray.hidden = thumbs.length === 0;
}

export function imageStrip(urls) {
  const strip = element("div", "msg-images");
  for (const url of urls) {
    const img = element("img");
    img.src = url;
    img.alt = "Image jointe";
    img.title = "Cliquer pour agrandir";
    img.addEventListener("click", () => img.classList.toggle("zoomed"));
    strip.append(img);
  }
  return strip;
}

const dragsImage = (event) =>
  !imageButton.disabled &&
  [...((event.dataTransfer && event.dataTransfer.items) || [])].some((item) => item.kind === "file" && item.type.startsWith("image/"));

export function initImages() {
  imageButton.addEventListener("click", () => imageInput.click());

  imageInput.addEventListener("change", () => {
    const files = [...imageInput.files];
    imageInput.value = "";
    addImages(files);
  });

  chatInput.addEventListener("paste", (event) => {
    const data = event.clipboardData;
    if (!data || data.types.includes("text/plain")) return;
    const files = [...data.items].filter((item) => item.kind === "file" && item.type.startsWith("image/")).map((item) => item.getAsFile());
    if (files.length === 0) return;
    event.preventDefault();
    addImages(files.filter(Boolean), { pasted: true });
  });

  for (const zone of [chatForm, chatLog]) {
    zone.addEventListener("dragover", (event) => {
      if (!dragsImage(event)) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = "copy";
      chatForm.classList.add("image-over");
    });
    zone.addEventListener("dragleave", () => chatForm.classList.remove("image-over"));
    zone.addEventListener("drop", (event) => {
      chatForm.classList.remove("image-over");
      if (!dragsImage(event)) return;
      event.preventDefault();
      addImages(event.dataTransfer.files);
    });
  }

  // Anywhere else a dropped file would replace the page: the drag is refused there.
  window.addEventListener("dragover", (event) => {
    if (event.defaultPrevented) return;
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = "none";
  });

  window.addEventListener("drop", (event) => event.preventDefault());
}
