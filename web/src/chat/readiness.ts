// Whether the chosen chat service can take a request now, and the tool names in Korean.

export interface ChatService {
  provider: string;
  label: string;
  connected: boolean;
  key_hint: string | null;
  model: string | null;
  models: { id: string; label: string }[];
  consented: boolean;
  data_policy: string;
  policy_url: string;
  key_page: string;
  subscription: boolean;
  local_path: string | null;
  sign_in: string | null;
}

export interface ChatSettings {
  provider: string | null;
  services: ChatService[];
}

/** Why a request cannot be sent now, or null when it can. */
export function chatReadiness(settings: ChatSettings | null): string | null {
  if (!settings) return '확인하는 중…';
  const service = settings.services.find((one) => one.provider === settings.provider);
  if (!service) return '대화에 쓸 AI 서비스를 고르고 키를 넣어 주세요.';
  const { label } = service;
  if (service.connected) {
    if (!service.model && !service.subscription) return label + '에서 쓸 대화 모델을 골라 주세요.';
    if (!service.consented) return label + '로 보내는 것에 동의해 주세요.';
    return null;
  }
  if (service.subscription) {
    return label + '에 로그인해 주세요. 터미널에서 ' + (service.sign_in ?? '') + '을(를) 실행하면 돼요.';
  }
  return label + ' 키를 넣어 주세요.';
}

const TOOL_LABELS: Readonly<Record<string, string>> = {
  add_to_album: '앨범에 넣기',
  analyze_photo: '사진 살펴보기',
  apply_edits: '보정 적용',
  apply_edits_batch: '여러 장 한꺼번에 보정',
  copy_edits: '보정 옮겨 담기',
  create_album: '앨범 만들기',
  draft_post: '게시물 준비',
  erase: '지우기',
  export_photo: '사진 저장',
  export_video: '동영상 저장',
  find_subjects: '대상 찾기',
  get_edit_history: '편집 기록 보기',
  get_photo: '사진 보기',
  get_publish_specs: '게시 규격 확인',
  get_selection: '고른 사진 확인',
  get_video: '동영상 보기',
  get_video_frame: '장면 보기',
  list_albums: '앨범 목록 보기',
  list_photos: '사진 목록 보기',
  list_post_drafts: '게시물 초안 보기',
  list_presets: '필터 목록 보기',
  redraw: 'AI로 다시 그리기 (확인 창)',
  remove_from_album: '앨범에서 빼기',
  reset_edits: '원래대로',
  revert_to_version: '예전 버전으로',
  set_subtitles: '자막 넣기',
  transcribe_video: '말 받아쓰기',
};

/** A tool of the tool server in Korean; an unknown name as it is. */
export const toolLabel = (name: string): string =>
  Object.hasOwn(TOOL_LABELS, name) ? TOOL_LABELS[name] : name;
